#pragma once

#include <string>
#include <string_view>

// g++ 12 takes the error of an expected that a cancelled channel receive builds empty for
// uninitialised when it is moved (-Wmaybe-uninitialized on `kind_`); it never is. clang, which
// builds the fuzz targets, has no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/// Why an operation of the Codex bridge failed: its case, and the text the web application is
/// shown. Texts of the agent and of the WebSocket client are passed on as they come.
class CodexError {
  public:
    enum class Case {
        text_required,              // "text es requerido."
        login_id_required,          // "loginId es requerido."
        no_codex_found,             // "No encontre Codex.app en esta Mac."
        start_failed,               // the system's description, ". Comando probado: ", the label
        connect_failed,             // "No se pudo abrir <url>", or the last attempt's failure
        listener_refused,           // "No se pudo abrir <url>: " and whose the listener is
        not_connected,              // "Codex no esta conectado en esta companion."
        send_failed,                // "No se pudo enviar <method> a Codex."
        notification_failed,        // "No se pudo enviar la notificacion <method> a Codex."
        closed_before_reply,        // "Codex cerro <method> antes de responder."
        request_timeout,            // "Timeout esperando <method>"
        disconnected_before_reply,  // "Codex se desconecto antes de responder."
        disconnected_before_turn,   // "Codex se desconecto antes de completar el turno."
        exited_before_reply,        // "Codex termino antes de responder."
        exited_before_answer,       // "Codex termino antes de completar la respuesta."
        unreadable_message,         // the JSON reader's description of a message of the agent
        agent,                      // the agent's own text: an error reply, notification or turn
        no_account,                 // "Codex no devolvio datos de cuenta."
        not_chatgpt,                // "Codex no esta autenticado con ChatGPT OAuth."
        no_thread_id,               // "Codex no devolvio threadId."
        no_turn_id,                 // "Codex no devolvio turnId."
        turn_closed,                // "Codex cerro la respuesta antes de completar el turno."
        turn_timeout,               // "Timeout esperando respuesta de Codex."
        sockets_unreadable,         // the kernel's socket table, or the socket, and the system's
                                    // description: why the listener's owner is not known
    };

    /// A case whose text is fixed.
    explicit CodexError(Case kind);

    static CodexError start_failed(std::string_view system_text, std::string_view label);
    /// "No se pudo abrir <url>": no attempt got far enough to say more.
    static CodexError could_not_open(std::string_view url);
    /// The WebSocket client's description of the last failed attempt.
    static CodexError connect_failed(std::string text);
    static CodexError listener_refused(std::string_view url, std::string_view whose);
    static CodexError send_failed(std::string_view method);
    static CodexError notification_failed(std::string_view method);
    static CodexError closed_before_reply(std::string_view method);
    static CodexError request_timeout(std::string_view method);
    static CodexError unreadable_message(std::string text);
    static CodexError agent(std::string text);
    /// The kernel cannot tell whose the socket is: the table or socket that failed and why.
    static CodexError sockets_unreadable(std::string text);

    Case kind() const { return kind_; }
    const std::string& text() const { return text_; }

    bool operator==(const CodexError&) const = default;

  private:
    CodexError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Case kind_ = Case::agent;
    std::string text_;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
