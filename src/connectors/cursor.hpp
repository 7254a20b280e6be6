#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "connectors/connectors.hpp"

namespace keldane::connectors::cursor {

// Where Cursor's Linux packages install the application: /usr/share/cursor, then /opt/Cursor.
std::vector<std::filesystem::path> install_folders();

// The `version` of resources/app/package.json in the first install folder that has one.
std::optional<std::string> installed_version(std::span<const std::filesystem::path> folders);

// load(context) with the version read from the given install folders, keeping the newest `bound`
// composers (load keeps kMaxKeptSessions).
model::ConnectorOutput load_from_installs(const SourceContext& context,
                                          std::span<const std::filesystem::path> folders,
                                          std::size_t bound = kMaxKeptSessions);

}  // namespace keldane::connectors::cursor
