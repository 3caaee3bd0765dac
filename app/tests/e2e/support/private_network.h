#pragma once

/// Moves this process into a network namespace of its own with only the loopback interface up,
/// when the system allows it (root, or user namespaces). The helper's fixed port 127.0.0.1:5201 is
/// then out of reach of every other program and test run on the machine, and the programs the
/// test starts share the namespace. False when the test stays on the shared network; throws when
/// the namespace was made but its loopback cannot be brought up.
bool enter_private_network();
