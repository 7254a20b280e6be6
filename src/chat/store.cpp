#include "chat/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "chat/store_parts.hpp"

namespace keldane::chat {

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// Creates the folder and its missing ancestors with mode 0700; existing folders keep theirs.
// The error is the system's own text, which the caller puts behind its message.
Status create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken owner bits away; chat history must stay the owner's alone.
      if (::chmod(partial.c_str(), 0700) != 0) return fail(system_text(errno));
      continue;
    }
    if (errno != EEXIST) return fail(system_text(errno));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(system_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(system_text(ENOTDIR));
  return {};
}

}  // namespace

namespace operator_chat {

Result<sqlite::Connection> connect(const std::filesystem::path& path) {
  // SQLite would create a missing file world-readable under the usual umask, and gives its
  // -wal and -shm files the main file's mode; so the file is made here first, private.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return fail("채팅 저장소를 열지 못했습니다: " + system_text(errno));
  }
  auto connection = sqlite::Connection::open(path);
  if (!connection) return fail("채팅 저장소를 열지 못했습니다: " + connection.error());
  if (auto ready = connection->execute("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !ready) {
    return fail("채팅 저장소 연결을 준비하지 못했습니다: " + ready.error());
  }
  return connection;
}

}  // namespace operator_chat

Result<ChatStore> ChatStore::open(std::filesystem::path path, const platform::Clock& clock) {
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) {
      return fail("채팅 저장 폴더를 만들지 못했습니다: " + made.error());
    }
  }
  auto connection = KELDANE_TRY(operator_chat::connect(path));
  KELDANE_TRY_STATUS(operator_chat::prepare_schema(connection));
  KELDANE_TRY_STATUS(operator_chat::recover_stale_turns(connection, clock));
  return ChatStore(std::move(path), clock);
}

}  // namespace keldane::chat
