// A private ROOT and per-user key folder for in-process tests of the core.
#pragma once

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support.h"

namespace coretest {

class CoreTest : public ::testing::Test {
  protected:
    testsupport::TempDir tmp{"ostrel-core"};
    testsupport::EnvGuard xdg{"XDG_DATA_HOME", (tmp.path() / "userdata").string()};
    testsupport::EnvGuard db_env{"QUENBY_DB", std::nullopt};
    void SetUp() override { ostrel::core::init_paths_at(tmp.path() / "root"); }
    std::filesystem::path root() const { return tmp.path() / "root"; }
};

}  // namespace coretest
