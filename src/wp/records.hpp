#pragma once
// Strict readers of the plugin's JSON answers. A body must be exactly one JSON value (no byte
// order mark, comments or trailing text). A record is an object whose known keys appear at most
// once (unknown keys are skipped, however often they repeat), or an array holding every field in
// declared order. Integers must be written without fraction or exponent and fit their type.
// The failure text describes what was wrong; callers show their own decode message instead.

#include <string_view>

#include "models/plugin.hpp"
#include "models/result.hpp"

namespace ambrel::wp {

using models::MediaListPagination;
using models::MediaListResponse;
using models::PermanentDeleteResponse;
using models::PluginStatus;
using models::RemoteMediaItem;

// read_record<T>(body) for T in PluginStatus, RemoteMediaItem, MediaListResponse,
// MediaListPagination and PermanentDeleteResponse.
template <class T>
Result<T> read_record(std::string_view body);

template <> Result<PluginStatus> read_record<PluginStatus>(std::string_view body);
template <> Result<RemoteMediaItem> read_record<RemoteMediaItem>(std::string_view body);
template <> Result<MediaListResponse> read_record<MediaListResponse>(std::string_view body);
template <> Result<MediaListPagination> read_record<MediaListPagination>(std::string_view body);
template <> Result<PermanentDeleteResponse> read_record<PermanentDeleteResponse>(std::string_view body);

} // namespace ambrel::wp
