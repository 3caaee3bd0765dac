#pragma once

/// Moves this process into a network namespace of its own with only the loopback interface up,
/// when the system allows it (root, or user namespaces). The helper's fixed port 127.0.0.1:5201 is
/// then out of reach of every other program and test run on the machine, and the programs the
/// test starts share the namespace. False when the test stays on the shared network; throws when
/// the namespace was made but its loopback cannot be brought up.
bool enter_private_network();

/// Registers a GoogleTest environment that enters the private network before any test runs, so
/// the fixed port is the test program's alone (the CTest resource lock only orders the tests of
/// one run). Call it once, from a namespace-scope initialiser.
bool isolate_tests_in_private_network();
