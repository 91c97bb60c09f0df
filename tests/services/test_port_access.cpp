// Advice for a device the user may not open: only for a permission
// refusal, naming the device node's group and the user.
#include "uPortAccess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class PortAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_access_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FNode = FDir / "ttyUSB0";
        std::ofstream(FNode) << "";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path FDir;
    fs::path FNode;
};

TEST_F(PortAccess, PermissionRefusalNamesTheNodesGroupAndTheUser)
{
    // Give the node a group other than the user's own where the system has one.
    std::string expected;
    if (const group *g = ::getgrnam("dialout"); g && ::chown(FNode.c_str(), static_cast<uid_t>(-1), g->gr_gid) == 0)
        expected = "dialout";
    else
        expected = TPortAccess::GroupOf(FNode.string());
    ASSERT_FALSE(expected.empty());
    // Opened through a link, as /dev/serial/by-id names are.
    const fs::path link = FDir / "by-id-link";
    fs::create_symlink(FNode, link);

    TPortAccessAdvice advice;
    ASSERT_TRUE(TPortAccess::Advise(EACCES, link.string(), advice));
    EXPECT_EQ(advice.Group, expected);
    EXPECT_EQ(advice.Device, fs::canonical(FNode).string());
    EXPECT_FALSE(advice.User.empty());
}

struct TNoAdviceCase {
    const char *Name;
    int Code;
    bool Exists;
};

class PortAccessNoAdvice : public PortAccess, public ::testing::WithParamInterface<TNoAdviceCase> {};

TEST_P(PortAccessNoAdvice, OtherFailuresGetNone)
{
    TPortAccessAdvice advice;
    const fs::path device = GetParam().Exists ? FNode : FDir / "absent";
    EXPECT_FALSE(TPortAccess::Advise(GetParam().Code, device.string(), advice));
}

INSTANTIATE_TEST_SUITE_P(Cases, PortAccessNoAdvice,
                         ::testing::Values(TNoAdviceCase{"Busy", EBUSY, true}, TNoAdviceCase{"NoSuchDevice", ENOENT, false},
                                           TNoAdviceCase{"PortLayerCode", 9994, true},
                                           TNoAdviceCase{"DeniedButGone", EACCES, false}),
                         [](const ::testing::TestParamInfo<TNoAdviceCase> &i) { return std::string(i.param.Name); });

} // namespace

#endif
