// The Qt backend for a whole test program: one application, made before the first test and gone
// before the static objects are. A test program registers it once:
//
//   const auto* const g_qt = ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/ui/qt/qt_backend.h"

namespace ui_test {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { backend_ = std::make_unique<ui::QtBackend>(argc_, argv_); }
    void TearDown() override { backend_.reset(); }

  private:
    std::unique_ptr<ui::QtBackend> backend_;
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
};

}  // namespace ui_test
