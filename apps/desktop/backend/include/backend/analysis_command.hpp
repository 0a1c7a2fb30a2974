// analyze_track: measures one file, answering from the library cache when the file is
// unchanged (same display path, modification second and length) and storing every fresh
// measurement there. Cache failures never fail the command.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "audio-core/cancellation.hpp"
#include "audio-core/records.hpp"
#include "backend/command_registry.hpp"
#include "cache/library_database.hpp"

namespace lumetra::backend {

// The blocking part; `database` may be null (no cache).
std::expected<core::AnalysisResult, std::string> analyze_track(const std::filesystem::path& path,
                                                               const core::CancellationFlag& cancel,
                                                               cache::LibraryDatabase* database);

// The cache row for a fresh analysis of a probed file.
cache::CachedAnalysisRecord analysis_cache_row(const std::filesystem::path& path,
                                               const core::SourceFile& probed,
                                               const core::AnalysisResult& analysis);

void register_analysis_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
