// The bridge's pure helpers: agent search, prompt, model names, waiter lookup, accounts and
// sign-in events.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "codex_service/codex_service.h"
#include "temp_dir.h"

using Json = nlohmann::json;

class ResolveCodexCommand : public ::testing::Test {
protected:
    std::string make(const std::filesystem::path& relative, bool directory = false) {
        const auto path = dir_ / relative;
        std::filesystem::create_directories(directory ? path : path.parent_path());
        if (!directory) std::ofstream(path) << "#!/bin/sh\n";
        return path.string();
    }
    TempDir dir_;
};

TEST_F(ResolveCodexCommand, CodexBinIsTrimmedAndUsedWithoutLookingAtTheFileSystem) {
    const auto command = resolve_codex_command({"  /no/such/codex \n", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, (CodexCommand{"/no/such/codex", {}, "/no/such/codex"}));
}

TEST_F(ResolveCodexCommand, CandidatesInOrder) {
    const auto in_cwd = make("project/node_modules/.bin/codex");
    const auto in_home = make("home/Applications/Codex.app/Contents/Resources/codex");
    const auto first_path = make("bin1/codex", /*directory=*/true);  // a directory qualifies
    const auto second_path = make("bin2/codex");
    const std::string path = (dir_ / "empty").string() + ":" + (dir_ / "bin1").string() + ":" +
                             (dir_ / "bin2").string();
    const auto project = dir_ / "project";
    const auto home = (dir_ / "home").string();
    const auto elsewhere = dir_ / "elsewhere";

    struct Case {
        CodexSearchInputs inputs;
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
        ASSERT_EQ(command.has_value(), program.has_value()) << program.value_or("none");
        if (!program) continue;
        EXPECT_EQ(command->program, *program);
        EXPECT_EQ(command->label, *program);
        EXPECT_TRUE(command->args.empty());
    }
}

TEST(CodexPrompt, NinePiecesByteForByte) {
    const Json context = Json::parse(R"({"zeta":[1,{"b":"ñ","a":null}],"alpha":"x\ny","alpha":"z"})");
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

    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        const auto end = prompt.find('\n', start);
        lengths.push_back(end - start);
        start = end + 1;
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{70, 102, 98, 192, 84, 48}));
    EXPECT_TRUE(build_codex_prompt("x", Json()).ends_with("referencia:\nnull\n\nMensaje del usuario: x"));
}

TEST(CodexChatHelpers, NormalizeModel) {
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
    if (child == 0) {
        ::unsetenv("TMPDIR");
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(2);
        ::_exit(current_working_directory() == dir.path() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CodexChatHelpers, WaiterLookupByTurnThenByTrimmedThread) {
    auto waiters_with = [] {
        std::unordered_map<std::string, ChatTurnWaiter> waiters;
        waiters.emplace("turn-1", ChatTurnWaiter{"thread-1", "", "", make_one_shot<TurnOutcome>().first});
        waiters.emplace("turn-2", ChatTurnWaiter{"thread-2", "", "", make_one_shot<TurnOutcome>().first});
        return waiters;
    };
    struct Case {
        std::optional<std::string> turn_id, thread_id;
        std::optional<std::string> found_thread;
    } cases[] = {
        {"turn-1", "thread-2", "thread-1"},
        {"turn-9", "  thread-2 ", "thread-2"},
        {" turn-1", std::nullopt, std::nullopt},  // the turn id is looked up as it came
        {std::nullopt, "   ", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& [turn_id, thread_id, found_thread] : cases) {
        auto waiters = waiters_with();
        auto* found = waiter_by_ids_mut(waiters, turn_id, thread_id);
        EXPECT_EQ(found ? std::optional(found->thread_id) : std::nullopt, found_thread);
        auto removed = remove_waiter_by_ids(waiters, turn_id, thread_id);
        EXPECT_EQ(removed ? std::optional(removed->thread_id) : std::nullopt, found_thread);
        EXPECT_EQ(waiters.size(), found_thread ? 1u : 2u);
    }
    std::unordered_map<std::string, ChatTurnWaiter> empty;
    EXPECT_EQ(waiter_by_ids_mut(empty, "turn-1", "thread-1"), nullptr);
}

TEST(CodexChatHelpers, TurnErrorMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"status":{"type":"failed","error":{"message":"de status"}},"error":{"message":"propio"}})",
         "de status"},
        {R"({"status":"failed","error":{"message":" propio "}})", " propio "},
        {R"({"status":{"error":{"message":""}}})", ""},
        {R"({"status":{"error":{"message":5}},"error":{"message":null}})", "Codex fallo al responder."},
        {R"({})", "Codex fallo al responder."},
    };
    for (const auto& [turn, message] : cases) EXPECT_EQ(turn_error_message(Json::parse(turn)), message) << turn;
}

TEST(CodexAccountHelpers, ParseAccount) {
    const std::pair<const char*, std::optional<CodexAccount>> cases[] = {
        {R"({"type":" chatgpt ","email":" ana@example.com ","planType":"plus"})",
         CodexAccount{"ana@example.com", "plus", "chatgpt"}},
        {R"({"type":"apiKey","email":"   ","planType":7})", CodexAccount{std::nullopt, std::nullopt, "apiKey"}},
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
    EXPECT_EQ(CodexAccount({std::nullopt, "pro", "chatgpt"}).to_json().dump(),
              R"({"email":null,"planType":"pro","type":"chatgpt"})");
}

TEST(CodexAccountHelpers, NormalizeLoginTypeAndEvent) {
    EXPECT_EQ(normalize_login_type("  "), "chatgpt");
    EXPECT_EQ(normalize_login_type(" apiKey "), "apiKey");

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
        const Json json = Json::parse(params);
        const auto normalized = normalize_login_event(method, &json);
        EXPECT_EQ(normalized ? std::optional(normalized->dump()) : std::nullopt, event) << params;
    }
    EXPECT_EQ(normalize_login_event("account/login/completed", nullptr), std::nullopt);
}

TEST(CodexAccountHelpers, StatusSnapshotWritesSixKeysInOrder) {
    CodexStatusSnapshot none;
    none.error = "No encontre Codex.app en esta Mac.";
    EXPECT_EQ(none.to_json().dump(),
              R"({"available":false,"authenticated":false,"account":null,"loginEvent":null,)"
              R"("codexCommand":null,"error":"No encontre Codex.app en esta Mac."})");
    CodexStatusSnapshot full{true, true, CodexAccount{"a@b.c", std::nullopt, "chatgpt"},
                             Json::parse(R"({"method":"m","loginId":"l"})"), "/bin/codex", std::nullopt};
    EXPECT_EQ(full.to_json().dump(),
              R"({"available":true,"authenticated":true,)"
              R"("account":{"email":"a@b.c","planType":null,"type":"chatgpt"},)"
              R"("loginEvent":{"loginId":"l","method":"m"},"codexCommand":"/bin/codex","error":null})");
}
