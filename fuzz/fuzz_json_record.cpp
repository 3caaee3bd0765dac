// Every record of the local API read from the same bytes, as a JSON body and as a query string:
// each read gives a record or an error with its fixed prefix, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/extractors.h"
#include "http/json_value.h"
#include "http/record_reader.h"
#include "http/request.h"
#include "local_api/codex_routes.h"
#include "local_api/pairing_routes.h"
#include "recording/recorder.h"

namespace {

constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

// A rejection passes only as a fixed pair: 400 with the syntax prefix or 422 with the data prefix.
// A 422 that carries the syntax prefix aborts, and so does a matching pair whose text gives no "
// at line " position.
template <class Record>
void read_body(const http::Request& request, const http::RecordSchema<Record>& schema) {
    auto record = http::json_body(request, schema);
    if (record) return;
    const http::Response& rejection = record.error();
    const bool fits = (rejection.status == 400 && rejection.body.starts_with(kSyntaxPrefix)) ||
                      (rejection.status == 422 && rejection.body.starts_with(kDataPrefix));
    if (!fits || rejection.body.find(" at line ") == std::string::npos) std::abort();
}

// A query has one kind of rejection, status 400 with the query prefix, and unlike a body's it
// needs no position in its text. A record that reads well is not looked at further.
template <class Record>
void read_query(const http::Request& request, const http::RecordSchema<Record>& schema) {
    auto record = http::query(request, schema);
    if (!record &&
        !(record.error().status == 400 && record.error().body.starts_with(kQueryPrefix))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // One request carries the input twice, so a single corpus entry exercises the JSON and the
    // query readers alike. The reads take it by const reference, and each one therefore starts
    // from the same bytes.
    http::Request request;
    request.body.assign(bytes);
    request.query = bytes;
    read_body(request, kPairRequestPayload);
    read_body(request, kStartRecordingRequest);
    read_body(request, kCodexChatPayload);
    read_body(request, kCodexLoginStartPayload);
    read_body(request, kCodexLoginCancelPayload);
    read_query(request, kPairRequestStatusQuery);
    read_query(request, kCodexStatusQuery);
    read_query(request, kCodexLoginEventsQuery);
    return 0;
}
