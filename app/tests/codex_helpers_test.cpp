// The bridge's pure helpers: agent search, prompt, model names, waiter lookup, accounts and
// sign-in events.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>

#include "codex/codex_service.h"
#include "other_user.h"
#include "temp_dir.h"

using Json = nlohmann::json;

/// The mode and owner given to a candidate or to a directory on its way.
struct Spot {
    // Not explicit, so the case tables can write {0757} for a mode alone and {} for the harmless
    // default, 0755 and the test's own user.
    constexpr Spot(mode_t mode = 0755, std::optional<uid_t> owner = std::nullopt)
        : mode(mode), owner(owner) {}
    mode_t mode;
    std::optional<uid_t> owner;  // none: the test's own user
};

/// A candidate of the PATH search: `codex` in a directory of its own, or, with `target`, a link
/// there to a file in another directory.
struct Planted {
    // Names the case in failure messages.
    const char* what;
    // Applies to the directory on the PATH, which holds either the file itself or the link.
    Spot directory;
    Spot file;                   // the link's target when there is one
    std::optional<Spot> target;  // the target's directory
    // True if the search should choose this candidate, false if it should pass on to the good one
    // behind it.
    bool qualifies;
};

class ResolveCodexCommand : public ::testing::Test {
  protected:
    // Creates a small script at `relative`, or a directory of that name, and gives its full path.
    // The path and its parent get mode 0755 explicitly, so the umask of the test run cannot make
    // them writable by a group and spoil the case.
    std::string make(const std::filesystem::path& relative, bool directory = false) {
        const auto path = dir_ / relative;
        std::filesystem::create_directories(directory ? path : path.parent_path());
        if (!directory) std::ofstream(path) << "#!/bin/sh\n";
        place(path, {});
        place(path.parent_path(), {});
        return path.string();
    }

    /// Gives `path` the spot's mode and owner.
    static void place(const std::filesystem::path& path, const Spot& spot) {
        // The number serves as both user and group id. A failure throws, since a candidate left
        // with the wrong owner would make the search's answer meaningless.
        if (spot.owner && ::lchown(path.c_str(), *spot.owner, *spot.owner) != 0) {
            throw std::runtime_error("cannot chown " + path.string());
        }
        // Unlike lchown above, this follows a link, so it is called on the target file and not on
        // the link.
        std::filesystem::permissions(path, std::filesystem::perms(spot.mode));
    }

    /// Plants the candidate on the PATH before a good one; gives the search's inputs and the
    /// program the search should choose.
    std::pair<CodexSearchInputs, std::string> arrange(const Planted& planted) {
        // Each call gets a numbered directory of its own, which lets several cases stand side by
        // side in one temporary directory.
        const auto base = dir_ / std::to_string(++arranged_);
        const auto first = base / "first", second = base / "second", target = base / "target";
        for (const auto& directory : {first, second, target})
            std::filesystem::create_directories(directory);
        // With a target the script lives in the other directory and first/codex only points to it;
        // without one the script is first/codex itself.
        const auto planted_file = planted.target ? target / "codex.js" : first / "codex";
        std::ofstream(planted_file) << "#!/bin/sh\n";
        std::ofstream(second / "codex") << "#!/bin/sh\n";
        // A relative link is resolved from the directory that holds it, so this leads from first/
        // to target/codex.js.
        if (planted.target) std::filesystem::create_symlink("../target/codex.js", first / "codex");
        // Modes and owners are set once everything exists. The second candidate and the base
        // directory get the default, so the planted spots alone decide the case.
        place(planted_file, planted.file);
        place(first, planted.directory);
        place(target, planted.target.value_or(Spot{}));
        place(second / "codex", {});
        place(second, {});
        place(base, {});
        // With the first three inputs empty, only the PATH "first:second" is searched. The
        // expected program is first/codex even when that is a link: the search gives the path it
        // found, not the link's target.
        return {{std::nullopt, std::nullopt, std::nullopt, first.string() + ":" + second.string()},
                ((planted.qualifies ? first : second) / "codex").string()};
    }

    void expect_choices(std::span<const Planted> cases) {
        for (const auto& planted : cases) {
            const auto [inputs, program] = arrange(planted);
            const auto command = resolve_codex_command(inputs);
            // The second directory holds a good candidate, so finding nothing is wrong in every
            // case, whether or not the planted one qualifies.
            ASSERT_TRUE(command) << planted.what;
            EXPECT_EQ(command->program, program) << planted.what;
        }
    }

    TempDir dir_;
    int arranged_ = 0;
};

TEST_F(ResolveCodexCommand, CodexBinIsTrimmedAndUsedWithoutLookingAtTheFileSystem) {
    // Nothing exists at this path. It is accepted all the same, with the surrounding spaces and
    // the newline removed.
    const auto command =
        resolve_codex_command({"  /no/such/codex \n", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, (CodexCommand{"/no/such/codex", {}, "/no/such/codex"}));
}

TEST_F(ResolveCodexCommand, CandidatesInOrder) {
    // One candidate for each place the search looks in: the working directory, the home directory
    // and the PATH.
    const auto in_cwd = make("project/node_modules/.bin/codex");
    const auto in_home = make("home/Applications/Codex.app/Contents/Resources/codex");
    const auto first_path = make("bin1/codex", /*directory=*/true);  // a directory qualifies
    const auto second_path = make("bin2/codex");
    // The first entry, "empty", is never created, so the search must step over a missing
    // directory. Of the two that exist, bin1 stands before bin2.
    const std::string path =
        (dir_ / "empty").string() + ":" + (dir_ / "bin1").string() + ":" + (dir_ / "bin2").string();
    const auto project = dir_ / "project";
    const auto home = (dir_ / "home").string();
    // Never created, so as a working directory it offers no candidate and the search moves on.
    const auto elsewhere = dir_ / "elsewhere";

    struct Case {
        // In order: CODEX_BIN, working directory, home and PATH. Going down the table the earlier
        // places drop out one after another, which shows the rank of each: with all of them given
        // the project wins, without it the home, then the PATH.
        CodexSearchInputs inputs;
        // None where no place has a candidate, which includes a search with no inputs at all.
        std::optional<std::string> program;
    } cases[] = {
        {{"   ", project, home, path}, in_cwd},  // blank CODEX_BIN goes on with the search
        {{std::nullopt, project, home, path}, in_cwd},
        {{std::nullopt, elsewhere, home, path}, in_home},
        {{std::nullopt, std::nullopt, std::nullopt, path}, first_path},
        {{std::nullopt, elsewhere, (dir_ / "nohome").string(), (dir_ / "bin2").string()},
         second_path},
        {{std::nullopt, elsewhere, std::nullopt, (dir_ / "empty").string()}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [inputs, program] : cases) {
        const auto command = resolve_codex_command(inputs);
        // Compared before either optional is dereferenced; where both are none there is nothing
        // further to check.
        ASSERT_EQ(command.has_value(), program.has_value()) << program.value_or("none");
        if (!program) continue;
        EXPECT_EQ(command->program, *program);
        EXPECT_EQ(command->label, *program);
        EXPECT_TRUE(command->args.empty());
    }
}

TEST_F(ResolveCodexCommand, CandidatesThatOthersCouldReplaceAreSkipped) {
    // Write permission for the group or for others disqualifies a file, and also a directory,
    // because whoever may write there can swap the file. The sticky bit in 01777 lifts this for a
    // directory, since it lets only the owner of an entry, the owner of the directory or root
    // rename or remove it. For a link, the link's directory, the target and the target's directory
    // must all pass.
    const Planted cases[] = {
        {"a file in a directory of the user's", {}, {}, std::nullopt, true},
        {"a file writable by others", {}, {0757}, std::nullopt, false},
        {"a file writable by its group", {}, {0775}, std::nullopt, false},
        {"a directory writable by others", {0757}, {}, std::nullopt, false},
        {"a directory writable by its group", {0775}, {}, std::nullopt, false},
        {"a directory writable by all with the sticky bit", {01777}, {}, std::nullopt, true},
        {"a link to a file of the user's", {}, {}, Spot{}, true},
        {"a link in a directory writable by others", {0777}, {}, Spot{}, false},
        {"a link to a file writable by others", {}, {0777}, Spot{}, false},
        {"a link to a file in a directory writable by others", {}, {}, Spot{0777}, false},
    };
    expect_choices(cases);

    // npm's layout: node_modules/.bin/codex links to the package's script.
    const auto link = make("project/node_modules/.bin/codex");
    // The file was made only to get the directories with their modes; the link takes its place.
    std::filesystem::remove(link);
    make("project/node_modules/@openai/codex/bin/codex.js");
    std::filesystem::create_symlink("../@openai/codex/bin/codex.js", link);
    const auto in_home = make("home/Applications/Codex.app/Contents/Resources/codex");
    // There is no PATH here, so the candidate in the home directory is the only one left if the
    // project's is refused.
    const CodexSearchInputs inputs{std::nullopt, dir_ / "project", (dir_ / "home").string(),
                                   std::nullopt};
    // The program is the link in .bin, not the script it leads to.
    EXPECT_EQ(resolve_codex_command(inputs)->program, link);
    // Only the directory of the script changes. That alone must disqualify the link and send the
    // search on to the home directory.
    place(dir_ / "project/node_modules/@openai/codex/bin", {0777});
    EXPECT_EQ(resolve_codex_command(inputs)->program, in_home);
}

TEST_F(ResolveCodexCommand, CandidatesOfAnotherUserAreSkipped) {
    // Giving files to another user with lchown takes root, so elsewhere the test is skipped, not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    // The mode is the one that passes in the other tests, so a refusal can only come from the
    // owner.
    const Spot theirs{0755, kOtherUid};
    const Planted cases[] = {
        {"a file of another user", {}, theirs, std::nullopt, false},
        {"a file in a directory of another user", theirs, {}, std::nullopt, false},
        {"a link to a file of another user", {}, theirs, Spot{}, false},
        {"a link to a file in a directory of another user", {}, {}, theirs, false},
        {"a link in a directory of another user", theirs, {}, Spot{}, false},
    };
    expect_choices(cases);

    // Started from a directory that everyone may write, where another user planted the agent.
    const auto planted = make("shared/node_modules/.bin/codex");
    // The file and both directories above it go to the other user, as if that user had created the
    // whole tree.
    for (const auto* path :
         {"shared/node_modules/.bin/codex", "shared/node_modules/.bin", "shared/node_modules"}) {
        place(dir_ / path, theirs);
    }
    // Anyone can create a node_modules in such a directory, so starting there must not be enough
    // to run what it contains.
    place(dir_ / "shared", {0777});
    const auto on_path = make("bin/codex");
    // The working directory is searched before the PATH, so choosing bin/codex proves that the
    // planted one was passed over.
    const auto command = resolve_codex_command(
        {std::nullopt, dir_ / "shared", std::nullopt, (dir_ / "bin").string()});
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, on_path);
}

TEST_F(ResolveCodexCommand, ForAnotherUserTheirOwnAndRootsCandidatesQualify) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // Root may own a candidate although the search runs as somebody else. Uid 1 in the cases below
    // is neither root nor that user, so its files and directories are refused.
    const Spot root{0755, 0};
    const Planted cases[] = {
        {"root's file in root's directory", root, root, std::nullopt, true},
        {"the user's own file in root's directory", root, {0755, kOtherUid}, std::nullopt, true},
        {"a third user's file", root, {0755, 1}, std::nullopt, false},
        {"a file in a third user's directory", {0755, 1}, root, std::nullopt, false},
    };
    // Everything is arranged before the switch, because creating files here and changing their
    // owners takes root's rights. The child then only searches.
    std::vector<std::pair<CodexSearchInputs, std::string>> arranged;
    for (const auto& planted : cases) arranged.push_back(arrange(planted));
    place(dir_.path(), root);  // lets the other user reach the candidates

    // The search runs in a child that is the other user; it answers with the first case whose
    // choice differs, counted from 1 (0: none).
    const auto mismatch = run_as_other_user([&] {
        for (std::size_t index = 0; index < arranged.size(); ++index) {
            const auto command = resolve_codex_command(arranged[index].first);
            // "none" equals no expected path, so a search that finds nothing also counts as a
            // mismatch.
            if ((command ? command->program : "none") != arranged[index].second) {
                return static_cast<int>(index + 1);
            }
        }
        return 0;
    });
    ASSERT_TRUE(mismatch.has_value());
    // The child can name a case only up to the size of the table; a larger number is its sign that
    // it never became the other user.
    ASSERT_LE(*mismatch, static_cast<int>(std::size(cases))) << "the child could not switch";
    // The text after << is evaluated only when the check fails, so the index is not used for a
    // mismatch of 0.
    EXPECT_EQ(*mismatch, 0) << "chose wrongly for: " << cases[*mismatch - 1].what;
}

TEST(CodexPrompt, NinePiecesByteForByte) {
    // The keys are out of order and "alpha" occurs twice. Parsing keeps the last value, "z", and
    // writing sorts the keys at every level, so the prompt has alpha before zeta and a before b,
    // without spaces and with ñ left unescaped.
    const Json context =
        Json::parse(R"({"zeta":[1,{"b":"ñ","a":null}],"alpha":"x\ny","alpha":"z"})");
    const std::string prompt = build_codex_prompt("Que tengo hoy?", context);
    const std::string expected =
        "Sos Nuvelta, un asistente personal para organizar la vida del usuario.\n"
        "Responde en espanol rioplatense, breve, practico y sin mencionar que sos Codex salvo que "
        "te pregunten.\n"
        "No ejecutes comandos, no modifiques archivos y no propongas cambios de codigo para esta "
        "respuesta.\n"
        "Si el usuario pregunta por agenda, tareas, notas o comidas, usa exclusivamente los arrays "
        "del contexto y lista los titulos reales. No digas que solo tenes contadores si hay arrays "
        "disponibles.\n"
        "Si el contexto incluye localAction, respetalo como la accion ya aplicada por la app.\n"
        "Usa este contexto del dashboard como referencia:\n"
        "{\"alpha\":\"z\",\"zeta\":[1,{\"a\":null,\"b\":\"ñ\"}]}\n"
        "\n"
        "Mensaje del usuario: Que tengo hoy?";
    EXPECT_EQ(prompt, expected);

    // Byte lengths of the six lines before the context, without their newlines. They pin the text
    // a second time, so a slip made in both the code and the expected string still shows up.
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        const auto end = prompt.find('\n', start);
        lengths.push_back(end - start);
        // Steps past the newline to the start of the next line.
        start = end + 1;
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{70, 102, 98, 192, 84, 48}));
    EXPECT_TRUE(
        build_codex_prompt("x", Json()).ends_with("referencia:\nnull\n\nMensaje del usuario: x"));
}

TEST(CodexChatHelpers, NormalizeModel) {
    // The name is trimmed and a blank one becomes none. The prefix "openai-codex/" is then removed
    // as often as it stands at the start, so a name made only of prefixes ends as an empty string
    // and not as none. Elsewhere in the name, or in capitals, it stays.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {" gpt-5 ", "gpt-5"},
        {"openai-codex/gpt-5", "gpt-5"},
        {"openai-codex/openai-codex/", ""},
        {"gpt/openai-codex/x", "gpt/openai-codex/x"},
        {"OPENAI-CODEX/x", "OPENAI-CODEX/x"},
    };
    for (const auto& [model, normalized] : cases) {
        EXPECT_EQ(normalize_model(model), normalized) << model.value_or("none");
    }
}

TEST(CodexChatHelpers, AWorkingDirectoryThatIsGoneGivesTheUsersTemporaryDirectory) {
    TempDir dir;
    const auto gone = dir / "gone";
    std::filesystem::create_directory(gone);
    // In a child, so that the test program keeps its working directory and environment.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it runs no destructors or exit handlers
    // that belong to the parent's test.
    if (child == 0) {
        ::unsetenv("TMPDIR");
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        // Removing the directory while standing in it leaves the process without a valid working
        // directory. Status 2 means that this setup failed, 1 that the function gave another
        // directory, and 0 that it gave the one in XDG_RUNTIME_DIR, with TMPDIR unset.
        if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(2);
        ::_exit(current_working_directory() == dir.path() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status below has a meaning only if the child ended normally and not by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CodexChatHelpers, WaiterLookupByTurnThenByTrimmedThread) {
    // Builds a new map for each case, since the removal changes it. The receiving ends are
    // discarded at once; only the lookup matters here.
    auto waiters_with = [] {
        std::unordered_map<std::string, ChatTurnWaiter> waiters;
        waiters.emplace("turn-1",
                        ChatTurnWaiter{"thread-1", "", "", make_one_shot<TurnOutcome>().first});
        waiters.emplace("turn-2",
                        ChatTurnWaiter{"thread-2", "", "", make_one_shot<TurnOutcome>().first});
        return waiters;
    };
    struct Case {
        // In the first case the two ids disagree and the turn id wins, giving thread-1. In the
        // second "turn-9" is unknown, so "  thread-2 " is trimmed and finds the other waiter. A
        // blank thread id finds nothing.
        std::optional<std::string> turn_id, thread_id;
        std::optional<std::string> found_thread;
    } cases[] = {
        {"turn-1", "thread-2", "thread-1"},      {"turn-9", "  thread-2 ", "thread-2"},
        {" turn-1", std::nullopt, std::nullopt},  // the turn id is looked up as it came
        {std::nullopt, "   ", std::nullopt},     {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& [turn_id, thread_id, found_thread] : cases) {
        auto waiters = waiters_with();
        auto* found = waiter_by_ids_mut(waiters, turn_id, thread_id);
        // Read before the removal below, which destroys the waiter this pointer leads to.
        EXPECT_EQ(found ? std::optional(found->thread_id) : std::nullopt, found_thread);
        auto removed = remove_waiter_by_ids(waiters, turn_id, thread_id);
        EXPECT_EQ(removed ? std::optional(removed->thread_id) : std::nullopt, found_thread);
        // Exactly the waiter that was found is gone; a lookup without a match leaves both.
        EXPECT_EQ(waiters.size(), found_thread ? 1u : 2u);
    }
    std::unordered_map<std::string, ChatTurnWaiter> empty;
    EXPECT_EQ(waiter_by_ids_mut(empty, "turn-1", "thread-1"), nullptr);
}

TEST(CodexChatHelpers, TurnErrorMessage) {
    // The message inside "status" comes first, then the one beside it, then the fixed text. Only
    // strings count, so 5 and null are passed over, but an empty string is a message like any
    // other and the spaces of " propio " are kept.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"status":{"type":"failed","error":{"message":"de status"}},"error":{"message":"propio"}})",
         "de status"},
        {R"({"status":"failed","error":{"message":" propio "}})", " propio "},
        {R"({"status":{"error":{"message":""}}})", ""},
        {R"({"status":{"error":{"message":5}},"error":{"message":null}})",
         "Codex fallo al responder."},
        {R"({})", "Codex fallo al responder."},
    };
    for (const auto& [turn, message] : cases)
        EXPECT_EQ(turn_error_message(Json::parse(turn)), message) << turn;
}

TEST(CodexAccountHelpers, ParseAccount) {
    // The type decides: if it is missing, blank or not a string there is no account. A blank email
    // or a numeric plan only leaves its own field empty, so {"type":"apiKey","email":"
    // ","planType":7} still gives an account.
    const std::pair<const char*, std::optional<CodexAccount>> cases[] = {
        {R"({"type":" chatgpt ","email":" ana@example.com ","planType":"plus"})",
         CodexAccount{"ana@example.com", "plus", "chatgpt"}},
        {R"({"type":"apiKey","email":"   ","planType":7})",
         CodexAccount{std::nullopt, std::nullopt, "apiKey"}},
        {R"({"type":"  "})", std::nullopt},
        {R"({"type":3})", std::nullopt},
        {R"("chatgpt")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& [value, account] : cases) {
        const Json json = Json::parse(value);
        EXPECT_EQ(parse_account(&json), account) << value;
    }
    EXPECT_EQ(parse_account(nullptr), std::nullopt);
    // An absent email is written as null and not left out, so a reader finds the same three keys
    // each time.
    EXPECT_EQ(CodexAccount({std::nullopt, "pro", "chatgpt"}).to_json().dump(),
              R"({"email":null,"planType":"pro","type":"chatgpt"})");
}

TEST(CodexAccountHelpers, NormalizeLoginTypeAndEvent) {
    // A blank login type falls back to "chatgpt"; any other text is only trimmed and keeps its
    // capitals.
    EXPECT_EQ(normalize_login_type("  "), "chatgpt");
    EXPECT_EQ(normalize_login_type(" apiKey "), "apiKey");

    // The method's ending can overrule the parameters. "failed" turns a given true into false, and
    // "error", "canceled" and "cancelled" add false where nothing was given. "completed" adds true
    // only if "success" is missing, so an explicit false stays. "progress" leaves even "tal vez"
    // alone. The method itself replaces any "method" among the parameters, and without a usable
    // login id there is no event.
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"account/login/completed", R"({"loginId":"  l-1 "})",
         R"({"loginId":"l-1","method":"account/login/completed","success":true})"},
        {"account/login/completed", R"({"loginId":"l-1","success":false,"z":1,"a":2})",
         R"({"a":2,"loginId":"l-1","method":"account/login/completed","success":false,"z":1})"},
        {"account/login/failed", R"({"loginId":"l-1","success":true})",
         R"({"loginId":"l-1","method":"account/login/failed","success":false})"},
        {"account/login/x/error", R"({"loginId":"l-1"})",
         R"({"loginId":"l-1","method":"account/login/x/error","success":false})"},
        {"account/login/canceled", R"({"loginId":"l-1"})",
         R"({"loginId":"l-1","method":"account/login/canceled","success":false})"},
        {"account/login/cancelled", R"({"loginId":"l-1"})",
         R"({"loginId":"l-1","method":"account/login/cancelled","success":false})"},
        {"account/login/progress", R"({"loginId":"l-1","success":"tal vez","method":"x"})",
         R"({"loginId":"l-1","method":"account/login/progress","success":"tal vez"})"},
        {"account/login/completed", R"({"loginId":"   "})", std::nullopt},
        {"account/login/completed", R"({"loginId":5})", std::nullopt},
        {"account/login/completed", R"({})", std::nullopt},
        {"account/login/completed", R"(["l-1"])", std::nullopt},
    };
    for (const auto& [method, params, event] : cases) {
        // Kept in a variable because the function takes a pointer to it; a missing params is the
        // null pointer checked after the loop.
        const Json json = Json::parse(params);
        const auto normalized = normalize_login_event(method, &json);
        EXPECT_EQ(normalized ? std::optional(normalized->dump()) : std::nullopt, event) << params;
    }
    EXPECT_EQ(normalize_login_event("account/login/completed", nullptr), std::nullopt);
}

TEST(CodexAccountHelpers, StatusSnapshotWritesSixKeysInOrder) {
    // Only the error is set, which shows the defaults: both flags false and every absent value
    // written as null.
    CodexStatusSnapshot none;
    none.error = "No encontre Codex.app en esta Mac.";
    EXPECT_EQ(none.to_json().dump(),
              R"({"available":false,"authenticated":false,"account":null,"loginEvent":null,)"
              R"("codexCommand":null,"error":"No encontre Codex.app en esta Mac."})");
    // The six outer keys keep a fixed order that is not alphabetical, while the objects inside are
    // sorted: the event was parsed with "method" first and is written with "loginId" first.
    CodexStatusSnapshot full{true,
                             true,
                             CodexAccount{"a@b.c", std::nullopt, "chatgpt"},
                             Json::parse(R"({"method":"m","loginId":"l"})"),
                             "/bin/codex",
                             std::nullopt};
    EXPECT_EQ(
        full.to_json().dump(),
        R"({"available":true,"authenticated":true,)"
        R"("account":{"email":"a@b.c","planType":null,"type":"chatgpt"},)"
        R"("loginEvent":{"loginId":"l","method":"m"},"codexCommand":"/bin/codex","error":null})");
}
