#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "app_state.h"
#include "http/request.h"
#include "http/response.h"
#include "inbox/inbox.h"
#include "local_api/inbox_records.h"

/// GET /recordings/pending: the recordings waiting for the web application.
boost::asio::awaitable<http::Response> list_pending(const AppState& state,
                                                    const http::Request& request);
/// POST /recordings/:recording_id/claim
boost::asio::awaitable<http::Response> claim_recording(const AppState& state,
                                                       const http::Request& request);
/// GET /recordings/:recording_id/audio: the audio file, streamed from disk.
boost::asio::awaitable<http::Response> get_recording_audio(const AppState& state,
                                                           const http::Request& request);
/// POST /recordings/:recording_id/mark-uploaded
boost::asio::awaitable<http::Response> mark_uploaded(const AppState& state,
                                                     const http::Request& request);
/// POST /recordings/:recording_id/mark-processed: deletes the audio and the entry.
boost::asio::awaitable<http::Response> mark_processed(const AppState& state,
                                                      const http::Request& request);
/// POST /recordings/:recording_id/discard: deletes the audio and the entry.
boost::asio::awaitable<http::Response> discard_recording(const AppState& state,
                                                         const http::Request& request);

/// The entries the inbox lists ("pending_claim" and "claimed_review"), in list order.
std::vector<PendingRecordingResponse> collect_pending_recordings(
    const std::vector<StoredRecording>& recordings);

/// The answer to an inbox operation that did not happen.
http::Response inbox_error_reply(const InboxError& error);
