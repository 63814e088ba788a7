#pragma once

#include "mock/mock_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

namespace stallwick::mock::testing {

using namespace provider;

inline const GuestRef k_web { "alpha", GuestKind::vm, "100" };
inline const GuestRef k_database { "alpha", GuestKind::vm, "101" };
inline const GuestRef k_mail { "beta", GuestKind::vm, "102" };
inline const GuestRef k_dns { "beta", GuestKind::container, "200" };
inline const GuestRef k_template { "alpha", GuestKind::vm, "900" };

// A fresh demo lab and a way to run its operations to their end.
class LabTest : public ::testing::Test {
protected:
    template <class T> T run(boost::asio::awaitable<T> work) { return stallwick::testing::run(std::move(work)); }

    // Runs an operation that must fail and answers its error.
    template <class T> ProviderError failure(Async<T> work)
    {
        auto answer = run(std::move(work));
        EXPECT_FALSE(answer.has_value());
        if (answer)
            return ProviderError::invalid("(it succeeded)");
        return answer.error();
    }

    // Runs an operation that must succeed and answers its value.
    template <class T> T success(Async<T> work)
    {
        auto answer = run(std::move(work));
        if (!answer) {
            ADD_FAILURE() << "failed: " << answer.error().text;
            return T {};
        }
        return std::move(*answer);
    }

    Guest guest(const GuestRef& ref) { return success(lab.guest(ref)); }
    GuestHardware hardware(const GuestRef& ref) { return success(lab.hardware(ref)); }
    std::vector<TaskInfo> tasks() { return success(lab.tasks(1000)); }

    MockProvider lab;
};

inline void expect_error(const ProviderError& error, ProviderErrorKind kind, const std::string& text)
{
    EXPECT_EQ(error.kind, kind) << error.text;
    EXPECT_EQ(error.text, text);
}

} // namespace stallwick::mock::testing
