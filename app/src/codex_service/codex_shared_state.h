#pragma once

/// The Codex bridge's runtime state behind its asynchronous lock (filled in by the bridge).
struct CodexSharedState {};
