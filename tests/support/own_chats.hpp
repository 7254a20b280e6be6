#pragma once

// The operator chat's store in a fixture home, holding conversations whose provider threads the
// tools' own stores list too. Header-only: the test build compiles only *_test.cpp files.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chat/store.hpp"
#include "support/fixture_home.hpp"

namespace keldane::test_support {

// One conversation per (provider, native id), stored where keldane-invoke finds the chat store
// with HOME at the fixture home.
inline void write_own_chats(const FixtureHome& home,
                            const std::vector<std::pair<model::ChatProvider, std::string>>& threads) {
  auto store = chat::ChatStore::open(home / ".local/share/keldane/operator-chat.sqlite3");
  ASSERT_TRUE(store) << store.error();
  for (const auto& [provider, native_id] : threads) {
    model::ChatTurnRequest request;
    request.provider = provider;
    request.content = "What should run tonight while I sleep?";
    auto session = store->create_session(request);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(store->set_native_session_id(session->id, native_id));
  }
}

}  // namespace keldane::test_support
