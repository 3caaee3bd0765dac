#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "http/record_reader.h"
#include "http/request.h"
#include "http/response.h"
#include "pairing/pairing.h"

/// The JSON body of POST "/pair/request".
struct PairRequestPayload {
    std::string origin;
    std::optional<std::string> session_id;
};
extern const http::RecordSchema<PairRequestPayload> kPairRequestPayload;

/// The query of GET "/pair/request/:request_id".
struct PairRequestStatusQuery {
    std::optional<std::string> session_id;
};
extern const http::RecordSchema<PairRequestStatusQuery> kPairRequestStatusQuery;

/// The answer of both pairing routes.
struct PairRequestResponse {
    std::string request_id;
    std::string status;
    std::optional<std::string> token;
    bool paired = false;

    /// {"requestId","status","token","paired"} as compact JSON.
    std::string to_json() const;
};

/// POST "/pair/request": a trusted session's token at once, else a new or reused pending request.
boost::asio::awaitable<http::Response> pair_request(const AppState& state,
                                                    const http::Request& request);

/// GET "/pair/request/:request_id": the state of a request, for the origin and session that
/// made it.
boost::asio::awaitable<http::Response> pair_request_status(const AppState& state,
                                                           const http::Request& request);

/// The first trusted session of the origin whose session matches exactly: with a session given,
/// a token without session matches only a blank one; without, only tokens without session.
std::optional<PairingToken> trusted_session_for_browser_session(
    const AppState& state, std::string_view origin, const std::optional<std::string>& session_id);

PairRequestResponse pair_request_response(const PairingRequest& request);

/// A request id as 32 hexadecimal digits, hyphenated, braced or as "urn:uuid:"; digits of either
/// case.
std::optional<boost::uuids::uuid> parse_request_id(std::string_view text);
