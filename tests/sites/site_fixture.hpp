#pragma once
// A fresh application state in a temporary folder, with helpers to put sites straight into
// the store and to look into the keychain of the test session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/records.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::test {

class SiteFixture : public ::testing::Test {
protected:
    void SetUp() override;

    AppState& state() { return *state_; }
    db::Connection& conn_unlocked();  // for set-up steps only; takes and drops the lock
    // Stores a site directly, with an old timestamp so that a change of `updated_at` shows.
    models::SiteRecord put_site(const std::string& url, std::optional<std::string> icon = std::nullopt,
                                const std::string& username = "editor");
    std::vector<std::string> site_ids();
    // Runs one statement under the lock; fails the test when it fails.
    void exec(const std::string& sql);
    long long count(const std::string& sql);

    TempDir dir_;

private:
    std::unique_ptr<AppState> state_;
};

// A user name no other test of the session uses, so keychain checks see only their own items.
std::string unique_username(const std::string& stem);

// The accounts of every "ambrel" item in the keychain that end with ":" + username.
std::vector<std::string> keychain_accounts_for(const std::string& username);

} // namespace ambrel::test
