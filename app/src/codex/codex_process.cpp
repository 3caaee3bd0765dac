// The agent program: finding it, starting it, echoing its output and waiting for its exit.
#include "codex/codex_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "codex/output_echo.h"
#include "environment.h"
#include "private_files.h"
#include "text.h"

namespace asio = boost::asio;

namespace {

constexpr const char* kEchoPrefix = "[codex] ";

bool belongs_to_user_or_root(const struct stat& info) {
    return info.st_uid == ::geteuid() || info.st_uid == 0;
}

bool writable_by_others(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/// Whether another user could neither change the candidate nor put another program in its place:
/// the file it leads to (through any links) belongs to the user or root and only its owner may
/// write it, and so do the directory that holds the candidate and the one that holds that file,
/// where a directory with the sticky bit may be writable by all.
bool others_cannot_replace(const std::filesystem::path& candidate) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(candidate, error);
    struct stat file{};
    if (error || ::stat(resolved.c_str(), &file) != 0) return false;
    if (!belongs_to_user_or_root(file) || writable_by_others(file)) return false;
    const auto holder = candidate.has_parent_path() ? candidate.parent_path() : ".";
    for (const auto& directory : {holder, resolved.parent_path()}) {
        struct stat info{};
        if (::stat(directory.c_str(), &info) != 0 || !belongs_to_user_or_root(info)) return false;
        if (writable_by_others(info) && !(info.st_mode & S_ISVTX)) return false;
    }
    return true;
}

/// A candidate qualifies when it exists (any kind of file) and no other user could replace it.
bool qualifies(const std::filesystem::path& candidate) {
    struct stat info{};
    return ::stat(candidate.c_str(), &info) == 0 && others_cannot_replace(candidate);
}

CodexCommand command_for(const std::string& program) { return {program, {}, program}; }

// The longest piece of a line that is echoed; a longer line is cut into pieces.
constexpr std::size_t kEchoLineLimit = 16 * 1024;

/// Echoes one output stream of the agent line by line with the "[codex] " prefix. The stream is
/// read to its end whatever it carries, so that the agent never writes into a closed pipe: a
/// line that is not UTF-8 is skipped, a long one is echoed in pieces, and a line the echo cannot
/// take is dropped there.
asio::awaitable<void> log_stream(asio::posix::stream_descriptor stream, bool to_stderr) {
    auto& echo = to_stderr ? OutputEcho::standard_error() : OutputEcho::standard_output();
    const auto emit = [&echo](std::string_view line, bool) {
        if (!is_valid_utf8(line)) return;
        std::string echoed;
        echoed.reserve(line.size() + 9);
        echoed.append(kEchoPrefix).append(line).push_back('\n');
        echo.push(std::move(echoed));
    };
    EchoLines lines(kEchoLineLimit);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        auto [error, length] = co_await stream.async_read_some(asio::buffer(chunk),
                                                               asio::as_tuple(asio::use_awaitable));
        lines.feed(std::string_view(chunk.data(), length), emit);
        if (error) break;
    }
    lines.finish(emit);
}

}  // namespace

CodexSearchInputs codex_search_inputs() {
    CodexSearchInputs inputs;
    if (auto bin = environment_value("CODEX_BIN"); bin && is_valid_utf8(*bin))
        inputs.codex_bin = bin;
    std::error_code error;
    if (auto cwd = std::filesystem::current_path(error); !error) inputs.current_dir = cwd;
    inputs.home = environment_value("HOME");
    inputs.path = environment_value("PATH");
    return inputs;
}

std::optional<CodexCommand> resolve_codex_command(const CodexSearchInputs& inputs) {
    // The program the user named is used as it stands; only the ones found are checked.
    if (inputs.codex_bin) {
        const auto trimmed = trim_unicode(*inputs.codex_bin);
        if (!trimmed.empty()) return command_for(std::string(trimmed));
    }
    std::vector<std::filesystem::path> candidates;
    if (inputs.current_dir)
        candidates.push_back(*inputs.current_dir / "node_modules" / ".bin" / "codex");
    candidates.emplace_back("/Applications/Codex.app/Contents/Resources/codex");
    if (inputs.home) {
        candidates.push_back(std::filesystem::path(*inputs.home) / "Applications" / "Codex.app" /
                             "Contents" / "Resources" / "codex");
    }
    if (inputs.path) {
        std::string_view entries = *inputs.path;
        for (;;) {
            const auto colon = entries.find(':');
            candidates.push_back(std::filesystem::path(entries.substr(0, colon)) / "codex");
            if (colon == std::string_view::npos) break;
            entries.remove_prefix(colon + 1);
        }
    }
    for (const auto& candidate : candidates) {
        if (qualifies(candidate)) return command_for(to_valid_utf8(candidate.native()));
    }
    return std::nullopt;
}

std::optional<CodexCommand> resolve_codex_command() {
    return resolve_codex_command(codex_search_inputs());
}

std::filesystem::path current_working_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (!error) return path;
    // A temporary directory that is not the user's alone is no place for the agent to work in.
    auto temp_dir = user_temporary_directory();
    return temp_dir ? *temp_dir : std::filesystem::path("/");
}

std::expected<std::shared_ptr<CodexProcess>, CodexError> CodexProcess::start(
    const CodexCommand& command, const std::string& url, asio::any_io_executor executor) {
    std::vector<std::string> args = command.args;
    args.insert(args.end(), {"app-server", "--listen", url});

    SpawnOptions options;
    options.stdin_from_null = true;
    options.working_directory = current_working_directory();
    options.search_path = true;
    auto child = ChildProcess::spawn(command.program, args, options);
    if (!child)
        return std::unexpected(CodexError::start_failed(child.error().message(), command.label));

    const auto echo = [&](std::optional<UniqueFd> output, bool to_stderr) {
        asio::co_spawn(
            executor,
            log_stream(asio::posix::stream_descriptor(executor, output->release()), to_stderr),
            asio::detached);
    };
    echo(child->take_stdout(), false);
    echo(child->take_stderr(), true);
    return std::make_shared<CodexProcess>(std::move(*child));
}

asio::awaitable<void> CodexProcess::wait_for_exit() {
    auto guard = co_await lock_.lock();
    auto executor = co_await asio::this_coro::executor;
    if (auto exit = child_.exit_descriptor()) {
        asio::posix::stream_descriptor descriptor(executor, exit->release());
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
        (void)child_.wait();
        co_return;
    }
    // Without exit descriptors, look again every 100 ms.
    asio::steady_timer timer(executor);
    for (;;) {
        auto exited = child_.try_wait();
        if (!exited || *exited) co_return;
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}
