/*
 * Tests the search for boards by a discovery request and the TCP probe of a single address,
 * against two fake boards on loopback. The fixture prepares a configuration that a test may change
 * before List builds a SimpleNetworking from it. Answers come back as raw text in the order of the
 * local addresses, while the addresses searched are written to the shared stream. Counters of the
 * boards are polled where their threads may lag behind the caller.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "board/BoardLinkFixture.h"
#include "board/SerialPortSpin.h"
#include "board/SimpleNetworking.h"
#include "sim/FakeNetworkBoard.h"

using namespace boardtest;
using sim::FakeNetworkBoard;

namespace {

constexpr int kPatientMs = 3000; // long enough for any answer, returned as soon as it arrives
// For waits that are meant to run out; a test that still expects one answer among silent addresses
// takes ten times as long.
constexpr int kShortMs = 30;

std::string AnswerFor(const FakeNetworkBoard& board, const std::string& article)
{
    return FakeNetworkBoard::DiscoveryAnswer(article, "127.0.0.1", std::to_string(board.CommandPort()));
}

// Two boards, each on the network of one of two loopback addresses: the request goes to both
// boards' discovery ports from each local address, and each board answers only its own network.
class SimpleNetworkingTest : public ::testing::Test {
protected:
    SimpleNetworkingTest()
    {
        first.SetDiscoveryPeer("127.0.0.1");
        second.SetDiscoveryPeer("127.0.0.2");
        first.SetDiscoveryAnswers({AnswerFor(first, "11111")});
        second.SetDiscoveryAnswers({AnswerFor(second, "22222")});
        config.broadcastAddress = "127.0.0.1";
        config.discoveryPort = first.DiscoveryPort();
        // The boards share one address but have different discovery ports, so the second needs an
        // entry of its own besides the broadcast address.
        config.moreDiscoveryTargets = {{"127.0.0.1", second.DiscoveryPort()}};
        // Binding to port 0 lets the system pick a free port, so a port already in use cannot
        // disturb the test.
        config.localDiscoveryPort = 0;
        config.localAddresses = {"127.0.0.1", "127.0.0.2"};
    }

    // Builds a new object for each call, so changes to config made before it take effect. The text
    // in out keeps growing from call to call until a test clears it.
    std::vector<std::string> List(const std::string& filter, int timeoutMs)
    {
        SimpleNetworking listing(config, out);
        return listing.GetKexaAnswers(filter, timeoutMs);
    }

    FakeNetworkBoard first;
    FakeNetworkBoard second;
    qor::BoardNetworkConfig config;
    std::ostringstream out;
};

} // namespace

TEST_F(SimpleNetworkingTest, ListsEachLocalAddressesAnswerInAddressOrder)
{
    const auto answers = List("", kPatientMs);
    // An assertion that ends the test, because the lines below index answers[1].
    ASSERT_EQ(answers, (std::vector<std::string>{AnswerFor(first, "11111"), AnswerFor(second, "22222")}));
    // The key includes the equals sign and the opening quote, so the value begins right after it.
    EXPECT_EQ(qor::SerialPortSpin::ParseKexaValue(answers[1], "ARTICLENUMBER=\""), "22222");
    EXPECT_EQ(qor::SerialPortSpin::ParseKexaValue(answers[1], "IPADDR=\""), "127.0.0.1");
    EXPECT_EQ(qor::SerialPortSpin::ParseKexaValue(answers[1], "TCP_PORT=\""), std::to_string(second.CommandPort()));
    EXPECT_EQ(out.str(), "127.0.0.1\n127.0.0.2\n");
    EXPECT_EQ(first.LastDiscoveryRequest(), qor::SerialPortSpin::deviceScanRequest_);
    // Two local addresses with one request to each board make 2 per board. The listing can return
    // before a board that stays silent has counted its request, hence the polling.
    EXPECT_TRUE(Eventually([&] { return first.DiscoveryRequests() == 2 && second.DiscoveryRequests() == 2; }));
}

TEST_F(SimpleNetworkingTest, FilterSearchesOnlyTheAddressItNames)
{
    EXPECT_EQ(List("127.0.0.2", kPatientMs), (std::vector<std::string>{AnswerFor(second, "22222")}));
    EXPECT_EQ(out.str(), "127.0.0.2\n");
    EXPECT_TRUE(Eventually([&] { return first.DiscoveryRequests() == 1; })); // heard, not answered

    out.str("");
    // No local address equals this filter, so the listing ends without a search and does not wait
    // for the long time-out.
    EXPECT_TRUE(List("127.0.0.3", kPatientMs).empty());
    EXPECT_EQ(out.str(), "");
    // The first listing sent one request to each board, 1 + 1 = 2.
    EXPECT_EQ(first.DiscoveryRequests() + second.DiscoveryRequests(), 2); // nothing more was sent
}

TEST_F(SimpleNetworkingTest, AnAddressWithoutAnswerAddsNothingAndTheSearchGoesOn)
{
    first.SetDiscoveryAnswers({});
    // The silent first address uses up its 300 ms, and only then is the second one searched.
    EXPECT_EQ(List("", kShortMs * 10), (std::vector<std::string>{AnswerFor(second, "22222")}));
    second.SetDiscoveryAnswers({});
    EXPECT_TRUE(List("", kShortMs).empty());
    // An address is written whether or not it answers: two listings of two addresses give four
    // lines.
    EXPECT_EQ(out.str(), "127.0.0.1\n127.0.0.2\n127.0.0.1\n127.0.0.2\n");
}

TEST_F(SimpleNetworkingTest, TheTimeOutBoundsTheWaitOfEachAddress)
{
    config.localAddresses = {"127.0.0.1"};
    first.SetDiscoveryDelay(std::chrono::milliseconds(300));
    // The answer is due after 300 ms, so a limit of 30 ms misses it and one of 3000 ms receives
    // it.
    EXPECT_TRUE(List("", kShortMs).empty());
    EXPECT_EQ(List("", kPatientMs), (std::vector<std::string>{AnswerFor(first, "11111")}));

    config.timeouts.listing = std::chrono::milliseconds(kShortMs);
    SimpleNetworking listing(config, out);
    // With the default of 500 ms the answer delayed by 300 ms would have arrived, so an empty
    // result shows that the configured 30 ms was used.
    EXPECT_TRUE(listing.GetKexaAnswers("").empty()); // the configured time-out, not the default 500 ms
    EXPECT_EQ(qor::BoardNetworkConfig().timeouts.listing, std::chrono::milliseconds(500));
}

// Any non-empty datagram is the answer, unparsed and exactly as received.
TEST_F(SimpleNetworkingTest, TheFirstNonEmptyDatagramIsTheAnswerAsReceived)
{
    const std::string valid = AnswerFor(first, "11111");
    const std::string oversized(SimpleNetworking::kMaxAnswerBytes + 1000, 'x');
    // The length is given because the text contains a zero byte, at which the conversion from a
    // literal would stop: three bytes and the eight of " garbage" make 11.
    const std::string binary("\x01\x00\xff garbage", 11);
    const struct {
        std::vector<std::string> datagrams;
        std::vector<std::string> expected;
    } cases[] = {
        {{"", valid}, {valid}},
        {{binary, valid}, {binary}},
        {{"IPADDR=\"127.0.0.1\" TCP_PORT=\"1\""}, {"IPADDR=\"127.0.0.1\" TCP_PORT=\"1\""}},
        {{oversized}, {oversized.substr(0, SimpleNetworking::kMaxAnswerBytes)}},
        {{"", ""}, {}},
        {{valid, "a second answer"}, {valid}}, // last: the second datagram arrives after the listing
    };
    config.localAddresses = {"127.0.0.1"};
    for (const auto& each : cases) {
        first.SetDiscoveryAnswers(each.datagrams);
        // Where nothing is expected the wait runs out in full, so it is kept short. Two empty
        // datagrams do not end it; they are skipped like the one in the first row.
        EXPECT_EQ(List("", each.expected.empty() ? kShortMs : kPatientMs), each.expected);
    }
}

TEST_F(SimpleNetworkingTest, SocketFailuresLeaveAsSystemErrorsNamingTheStep)
{
    config.localAddresses = {"127.0.0.1", "0.1.2.3"}; // the second is no address of this host
    // The first address can be searched, but the failed bind on the second throws out of the whole
    // listing, so no partial result is returned.
    const std::string error = ErrorOf([&] { List("", kPatientMs); });
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    EXPECT_THROW(List("0.1.2.3", kPatientMs), boost::system::system_error);
}

TEST_F(SimpleNetworkingTest, CheckBoardAddressProbesATcpConnection)
{
    SimpleNetworking listing(config, out);
    EXPECT_FALSE(listing.CheckBoardAddress("127.0.0.1", "", kPatientMs));
    // An empty address would resolve to this host, where the board listens.
    EXPECT_FALSE(listing.CheckBoardAddress("", std::to_string(first.CommandPort()), kPatientMs));
    EXPECT_FALSE(listing.CheckBoardAddress("127.0.0.1", "no port", kPatientMs));
    EXPECT_FALSE(listing.CheckBoardAddress("127.0.0.1", ClosedPort(), kPatientMs));
    // The empty address was given with the board's live port, so a connection made for it would be
    // counted here.
    EXPECT_EQ(first.Connections(), 0);
    EXPECT_TRUE(listing.CheckBoardAddress("127.0.0.1", std::to_string(first.CommandPort()), kPatientMs));
    EXPECT_TRUE(Eventually([&] { return first.Connections() == 1; }));
}
