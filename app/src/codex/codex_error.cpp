/*
 * Pairs each failure case with the Spanish text shown for it, both set together at construction.
 * Cases with a constant text go through the public constructor and the switch below. Cases that
 * carry a method name, a URL or somebody else's description go through a static factory, which
 * passes the finished text to the private constructor. Equality compares case and text, so two
 * timeouts of different methods are different errors.
 */
#include "codex/codex_error.h"

namespace {

using Case = CodexError::Case;

// Begins with a full stop because it is joined straight onto the system's text: "Permission
// denied" and the label "codex" give "Permission denied. Comando probado: codex".
constexpr const char* kTriedCommand = ". Comando probado: ";
constexpr const char* kCouldNotOpen = "No se pudo abrir ";

/// The text of a case whose text is fixed; the others are built from their parts.
std::string fixed_text(Case kind) {
    // Every case is named and there is no default, so a compiler that warns about unhandled
    // enumerators points here when a case is added.
    switch (kind) {
        case Case::text_required:
            return "text es requerido.";
        case Case::login_id_required:
            return "loginId es requerido.";
        case Case::no_codex_found:
            return "No encontre Codex.app en esta Mac.";
        case Case::not_connected:
            return "Codex no esta conectado en esta companion.";
        case Case::disconnected_before_reply:
            return "Codex se desconecto antes de responder.";
        case Case::disconnected_before_turn:
            return "Codex se desconecto antes de completar el turno.";
        case Case::exited_before_reply:
            return "Codex termino antes de responder.";
        case Case::exited_before_answer:
            return "Codex termino antes de completar la respuesta.";
        case Case::no_account:
            return "Codex no devolvio datos de cuenta.";
        case Case::not_chatgpt:
            return "Codex no esta autenticado con ChatGPT OAuth.";
        case Case::no_thread_id:
            return "Codex no devolvio threadId.";
        case Case::no_turn_id:
            return "Codex no devolvio turnId.";
        case Case::turn_closed:
            return "Codex cerro la respuesta antes de completar el turno.";
        case Case::turn_timeout:
            return "Timeout esperando respuesta de Codex.";
        case Case::start_failed:
        case Case::connect_failed:
        case Case::listener_refused:
        case Case::send_failed:
        case Case::notification_failed:
        case Case::closed_before_reply:
        case Case::request_timeout:
        case Case::unreadable_message:
        case Case::agent:
        case Case::sockets_unreadable:
            break;
    }
    // Reached by the cases built from parts: constructing one of them from its case alone gives an
    // error with an empty text, so those need their factory.
    return {};
}

}  // namespace

CodexError::CodexError(Case kind) : kind_(kind), text_(fixed_text(kind)) {}

CodexError CodexError::start_failed(std::string_view system_text, std::string_view label) {
    return {Case::start_failed, std::string(system_text).append(kTriedCommand).append(label)};
}

// Shares its case with connect_failed below, so callers can tell the two apart by the text but not
// by kind().
CodexError CodexError::could_not_open(std::string_view url) {
    return {Case::connect_failed, std::string(kCouldNotOpen).append(url)};
}

CodexError CodexError::connect_failed(std::string text) {
    return {Case::connect_failed, std::move(text)};
}

CodexError CodexError::listener_refused(std::string_view url, std::string_view whose) {
    return {Case::listener_refused,
            std::string(kCouldNotOpen).append(url).append(": ").append(whose)};
}

CodexError CodexError::send_failed(std::string_view method) {
    return {Case::send_failed,
            std::string("No se pudo enviar ").append(method).append(" a Codex.")};
}

CodexError CodexError::notification_failed(std::string_view method) {
    return {Case::notification_failed,
            std::string("No se pudo enviar la notificacion ").append(method).append(" a Codex.")};
}

CodexError CodexError::closed_before_reply(std::string_view method) {
    return {Case::closed_before_reply,
            std::string("Codex cerro ").append(method).append(" antes de responder.")};
}

// For example, "turn/start" gives "Timeout esperando turn/start"; the view is copied, so it need
// only last for the call.
CodexError CodexError::request_timeout(std::string_view method) {
    return {Case::request_timeout, std::string("Timeout esperando ").append(method)};
}

CodexError CodexError::unreadable_message(std::string text) {
    return {Case::unreadable_message, std::move(text)};
}

CodexError CodexError::agent(std::string text) { return {Case::agent, std::move(text)}; }

CodexError CodexError::sockets_unreadable(std::string text) {
    return {Case::sockets_unreadable, std::move(text)};
}
