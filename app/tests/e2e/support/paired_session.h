#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

/// A browser session paired earlier: its token is already in the store of a data directory, so
/// a helper started there accepts its requests from the first one.
struct PairedSession {
    std::string origin = "http://localhost:5177";
    std::string token;

    /// Writes the token into the database of `data_dir` (creating it); throws when it cannot.
    void trust_in(const std::filesystem::path& data_dir) const;
    /// The headers of a JSON request from this session.
    std::vector<std::pair<std::string, std::string>> headers() const;
};
