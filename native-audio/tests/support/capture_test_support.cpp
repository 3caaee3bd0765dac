#include "capture_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

extern char** environ;

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvelta-audio-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

CaptureChild::CaptureChild(const std::filesystem::path& tmpdir,
                           const std::map<std::string, std::string>& environment) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ::signal(SIGPIPE, SIG_IGN);

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto it = variables.begin(); it != variables.end();)
        it = it->first.starts_with("NUVELTA_SYNTHETIC_") ? variables.erase(it) : std::next(it);
    variables["TMPDIR"] = tmpdir.string();
    for (const auto& [name, value] : environment) variables[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string program = NUVELTA_SYNTHETIC_AUDIO_BIN;
    char* argv[] = {program.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(spawned)));
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    stderrReader_ = std::thread([this] {
        char block[4096];
        for (ssize_t n; (n = ::read(stderr_, block, sizeof block)) > 0;)
            stderrText_.append(block, n);
    });
}

CaptureChild::~CaptureChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeStdin();
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
}

void CaptureChild::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void CaptureChild::closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

std::optional<std::string> CaptureChild::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto newline = stdoutBuffer_.find('\n'); newline != std::string::npos) {
            std::string line = stdoutBuffer_.substr(0, newline);
            stdoutBuffer_.erase(0, newline + 1);
            linesRead_.push_back(line);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
        pollfd watch{stdout_, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char block[4096];
        const ssize_t n = ::read(stdout_, block, sizeof block);
        if (n <= 0) {
            if (!stdoutBuffer_.empty()) {
                linesRead_.push_back(std::move(stdoutBuffer_));
                stdoutBuffer_.clear();
                return linesRead_.back();
            }
            return std::nullopt;
        }
        stdoutBuffer_.append(block, static_cast<std::size_t>(n));
    }
}

CaptureChild::Outcome CaptureChild::finish() {
    closeStdin();
    while (readLine(std::chrono::seconds(60))) {
    }
    Outcome outcome;
    int status = 0;
    ::wait4(pid_, &status, 0, &outcome.usage);
    pid_ = -1;
    if (stderrReader_.joinable()) stderrReader_.join();
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.stdoutLines = linesRead_;
    outcome.stderrText = stderrText_;
    return outcome;
}

std::vector<std::string> CaptureChild::Outcome::stderrLines() const {
    std::vector<std::string> lines;
    std::stringstream stream(stderrText);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string startFrame(const std::string& outputPath, const std::string& title,
                       const std::string& mode) {
    // Written by hand, as the main program's encoder writes it.
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out + "\"";
    };
    return "{\"mode\":" + quoted(mode) + ",\"outputPath\":" + quoted(outputPath) +
           ",\"title\":" + quoted(title) + "}\n";
}

namespace {

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

WavFile readWav(const std::filesystem::path& path) {
    WavFile wav;
    const std::string bytes = readFile(path);
    wav.fileSize = bytes.size();
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 ||
        bytes.compare(12, 4, "fmt ") != 0 || bytes.compare(36, 4, "data") != 0 ||
        le32(bytes, 16) != 16)
        return wav;
    wav.riffSize = le32(bytes, 4);
    wav.audioFormat = le16(bytes, 20);
    wav.channels = le16(bytes, 22);
    wav.sampleRate = le32(bytes, 24);
    wav.byteRate = le32(bytes, 28);
    wav.blockAlign = le16(bytes, 32);
    wav.bitsPerSample = le16(bytes, 34);
    wav.dataSize = le32(bytes, 40);
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        wav.left.push_back(static_cast<std::int16_t>(le16(bytes, at)));
        wav.right.push_back(static_cast<std::int16_t>(le16(bytes, at + 2)));
    }
    wav.wellFormed = true;
    return wav;
}

double toneLevel(const std::vector<std::int16_t>& samples, double sampleRate, double hz) {
    if (samples.empty()) return 0;
    const double w = 2 * std::numbers::pi * hz / sampleRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int16_t sample : samples) {
        const double s0 = sample / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
