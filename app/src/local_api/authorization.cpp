/*
 * Decides whether a request comes from a paired browser. `is_authorized` gathers the token, Origin
 * and session id through `header_value`, then looks for one trusted session that fits them all
 * while holding the `trusted_sessions` mutex. Routes answer `pairing_required` when it returns
 * false.
 */
#include "local_api/authorization.h"

#include <algorithm>
#include <mutex>

#include "http/text_codec.h"

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// The cast gives bytes above 127 their value 128-255 even where char is signed, so they fail the
// upper bound, as does 127.
bool is_counted_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
}

// The helper header wins: when it holds a usable value, the Bearer form is not tried, even if that
// token matches no session. The prefix is case-sensitive; "Bearer   abc" yields "abc".
std::optional<std::string> helper_token(const http::Request& request) {
    if (auto token = header_value(request, kHelperTokenHeader)) return token;
    const auto authorization = header_value(request, "authorization");
    if (!authorization || !authorization->starts_with(kBearerPrefix)) return std::nullopt;
    const std::string_view token =
        http::trim_blanks(std::string_view(*authorization).substr(kBearerPrefix.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

}  // namespace

std::optional<std::string> header_value(const http::Request& request, std::string_view name) {
    const auto value = request.header(name);
    // Tested before trimming, so one refused byte voids the whole header instead of being dropped
    // from it.
    if (!value || !std::all_of(value->begin(), value->end(), is_counted_byte)) return std::nullopt;
    const std::string_view trimmed = http::trim_blanks(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> origin_header(const http::Request& request) {
    return header_value(request, "origin");
}

bool is_authorized(const http::Request& request, const AppState& state) {
    const auto token = helper_token(request);
    if (!token) return false;
    const auto origin = origin_header(request);
    const auto session = header_value(request, kHelperSessionHeader);

    std::lock_guard lock(state.trusted_sessions->mutex);
    if (!origin) return false;
    const auto& sessions = state.trusted_sessions->value;
    return std::any_of(sessions.begin(), sessions.end(), [&](const PairingToken& trusted) {
        // All conditions must hold for the same entry. A trusted session without a session id
        // accepts whatever the request sends; one with an id fails when the session header is
        // absent.
        return trusted.token == *token && trusted.origin == *origin &&
               (!trusted.session_id || trusted.session_id == session);
    });
}

http::Response pairing_required() {
    return http::Response::text(401, std::string(kPairingRequired));
}
