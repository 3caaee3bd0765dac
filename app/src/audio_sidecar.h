#pragma once

#include <filesystem>
#include <string>

/// The running capture child (filled in by the capture driver).
struct ActiveSidecar {
    std::string recording_id;
    std::filesystem::path output_path;
};
