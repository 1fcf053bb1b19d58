// A loaded addon on the fake host.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "binding/host_api.h"
#include "fake_host.h"

extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

class AddonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inplace::host::bind();
    exports_ = host_.object();
  }

  napi_value load() { return napi_register_module_v1(host_.env(), exports_); }

  napi_value exported(const std::string& name) { return fake::Host::at(exports_).property(name); }

  // The exception the last call left pending, taken off the host.
  napi_value thrown() {
    EXPECT_TRUE(host_.pending());
    return host_.take_pending();
  }

  ::testing::NiceMock<fake::Host> host_;
  napi_value exports_ = nullptr;
};
