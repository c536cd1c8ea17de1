/*
 * Exercises how a SerialPortSpin link finds a simulated board and connects to it over loopback
 * addresses. The discovery tests check the request text and how values are cut out of an answer.
 * The fixture tests prepare the simulated answers or a stored address, call Start, and then read
 * back the chosen address, the error text and the board's counters. A stored address is tried
 * first; discovery follows when there is none or it refuses. The configuration test changes
 * environment variables, which the whole process shares, and so has to remove them again.
 */
#include "board/BoardLinkFixture.h"

using namespace boardtest;
using qor::SerialPortSpin;
using sim::FakeNetworkBoard;

namespace {

// The port value is present but empty, so the answer is accepted as well formed and still yields
// no address to connect to.
const std::string kValid = FakeNetworkBoard::DiscoveryAnswer("12345", "127.0.0.1", "");

std::string AnswerFor(const FakeNetworkBoard& board)
{
    return FakeNetworkBoard::DiscoveryAnswer("12345", "127.0.0.1", std::to_string(board.CommandPort()));
}

} // namespace

TEST(SerialPortSpinDiscovery, ParsesKeysWhereverTheyStand)
{
    const std::string answer = "TCP_PORT=\"32001\" junk IPADDR=\"127.1.2.3\" x ARTICLENUMBER=\"\"";
    EXPECT_EQ(SerialPortSpin::ParseKexaValue(answer, "IPADDR=\""), "127.1.2.3");
    EXPECT_EQ(SerialPortSpin::ParseKexaValue(answer, "TCP_PORT=\""), "32001");
    EXPECT_EQ(SerialPortSpin::ParseKexaValue(answer, "ARTICLENUMBER=\""), "");
    // The key is matched as plain text, not as a whole word: here it is found at offset 3, inside
    // the longer name.
    EXPECT_EQ(SerialPortSpin::ParseKexaValue("MY_IPADDR=\"1.2.3.4\"", "IPADDR=\""), "1.2.3.4");
    // The key includes the equals sign and the opening quote, so a blank before the sign hides it.
    // A missing key throws, while a key with an empty value returns an empty string.
    EXPECT_EQ(ErrorOf([] { SerialPortSpin::ParseKexaValue("IPADDR = \"1\"", "IPADDR=\""); }),
              "Can't find KEXA key: IPADDR=\"");
    EXPECT_EQ(ErrorOf([] { SerialPortSpin::ParseKexaValue("IPADDR=\"1.2.3.4", "IPADDR=\""); }),
              "Can't parse KEXA value");
}

TEST(SerialPortSpinDiscovery, RequestIsTheFortySevenByteElement)
{
    EXPECT_EQ(SerialPortSpin::deviceScanRequest_, "<KEXA DIR=\"Request\" CMD=\"Device_ScanVelkaro\" />");
    // The length counts the characters of the element alone, without a terminating zero.
    EXPECT_EQ(SerialPortSpin::deviceScanRequest_.size(), 47u);
}

TEST_F(BoardLinkTest, StartWithoutAddressDiscoversAndConnects)
{
    link = MakeLink();
    link->Start();
    EXPECT_TRUE(link->Running());
    EXPECT_EQ(board.LastDiscoveryRequest(), SerialPortSpin::deviceScanRequest_);
    std::string ip, port;
    link->GetBoardAdress(ip, port);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, std::to_string(board.CommandPort()));
    EXPECT_EQ(link->SendSpecial(Command::GetFirmwareVersion, "").answer, "1.4.2");
}

TEST_F(BoardLinkTest, FirstValidAnswerWinsAndInvalidOnesAreSkipped)
{
    FakeNetworkBoard other;
    // The first four answers each fail for a different reason and must not end the wait. The fifth
    // is the first complete one, so the link goes to the other board and the sixth has no effect.
    board.SetDiscoveryAnswers({
        "\x01\x02 not an answer",
        "IPADDR=\"127.0.0.1\" TCP_PORT=\"1\"",    // no article number
        "ARTICLENUMBER=\"1\" IPADDR=\"127.0.0.1", // value not terminated
        "",                                       // empty datagram
        AnswerFor(other),
        AnswerFor(board),
    });
    link = MakeLink();
    link->Start();
    std::string ip, port;
    link->GetBoardAdress(ip, port);
    EXPECT_EQ(port, std::to_string(other.CommandPort()));
    // The simulated board may count the connection slightly after Start returns, hence the
    // polling.
    EXPECT_TRUE(Eventually([&] { return other.Connections() == 1; }));
    EXPECT_EQ(board.Connections(), 0);
}

TEST_F(BoardLinkTest, NoUsableAnswerFailsStart)
{
    // Silence, malformed answers and empty values all have to end in the same error, so a caller
    // sees one failure for "no board found".
    const std::vector<std::vector<std::string>> cases = {
        {},                                                // silence
        {"<KEXA DIR=\"Answer\" />", "garbage"},            // nothing valid
        {kValid},                                          // empty port value: accepted, then no address
        {FakeNetworkBoard::DiscoveryAnswer("1", "", "5")}, // empty address value
    };
    for (const auto& answers : cases) {
        board.SetDiscoveryAnswers(answers);
        link = MakeLink();
        EXPECT_EQ(ErrorOf([&] { link->Start(); }), "Failed to receive board address via udp") << answers.size();
        EXPECT_FALSE(link->Running());
    }
    EXPECT_EQ(board.Connections(), 0);
}

TEST_F(BoardLinkTest, DiscoveredAddressThatRefusesIsTheEngineError)
{
    // The answer is complete, so discovery succeeds and the failure comes from connecting. The
    // error text therefore differs from the one for a missing address.
    board.SetDiscoveryAnswers({FakeNetworkBoard::DiscoveryAnswer("1", "127.0.0.1", ClosedPort())});
    link = MakeLink();
    EXPECT_EQ(ErrorOf([&] { link->Start(); }), "Error in SerialPortSpin::RunAsyncSocketCommand");
    EXPECT_FALSE(link->Running());
}

TEST_F(BoardLinkTest, StoredAddressThatRefusesFallsBackToDiscovery)
{
    link = MakeLink();
    link->SetBoardAdress("127.0.0.1", ClosedPort());
    link->Start();
    EXPECT_TRUE(link->Running());
    // One request proves that the stored address was given up for discovery; the port read back
    // below shows that the discovered address replaced it.
    EXPECT_EQ(board.DiscoveryRequests(), 1);
    std::string ip, port;
    link->GetBoardAdress(ip, port);
    EXPECT_EQ(port, std::to_string(board.CommandPort()));
}

TEST_F(BoardLinkTest, StoredAddressConnectsWithoutDiscovery)
{
    Connected();
    EXPECT_TRUE(link->Running());
    EXPECT_EQ(board.DiscoveryRequests(), 0);
    EXPECT_EQ(board.Connections(), 1);
}

TEST_F(BoardLinkTest, EmptyAddressOrPortSelectsTheConfiguredDefault)
{
    config.defaultBoardIp = "127.0.0.2";
    config.defaultBoardPort = "4711";
    link = MakeLink();
    for (const auto& given : std::vector<std::pair<std::string, std::string>>{{"", "5000"}, {"127.0.0.1", ""}}) {
        link->SetBoardAdress(given.first, given.second);
        std::string ip, port;
        link->GetBoardAdress(ip, port);
        EXPECT_EQ(ip, "127.0.0.2");
        EXPECT_EQ(port, "4711");
    }
}

TEST(BoardNetworkConfig, ProductionDefaultsAndEnvironmentOverrides)
{
    const qor::BoardNetworkConfig defaults;
    EXPECT_EQ(defaults.broadcastAddress, boost::asio::ip::address_v4::broadcast().to_string());
    EXPECT_EQ(defaults.discoveryPort, 32003);
    EXPECT_EQ(defaults.localDiscoveryPort, 32004);
    EXPECT_EQ(defaults.defaultBoardPort, "32001");
    EXPECT_TRUE(defaults.localAddresses.empty());
    EXPECT_TRUE(defaults.moreDiscoveryTargets.empty());
    EXPECT_EQ(defaults.timeouts.listing.count(), 500);
    EXPECT_EQ(defaults.timeouts.command.count(), 10500000);
    EXPECT_EQ(defaults.timeouts.longCommand.count(), 30500000);
    EXPECT_EQ(defaults.timeouts.discovery.count(), 1000000);
    EXPECT_EQ(defaults.timeouts.idleBeforeQuery.count(), 2999);

    setenv("QOR_BOARD_BROADCAST", "127.0.0.1", 1);
    setenv("QOR_BOARD_DISCOVERY_PORT", "40003", 1);
    setenv("QOR_BOARD_LOCAL_ADDRESSES", "127.0.0.1,127.0.0.2", 1);
    setenv("QOR_BOARD_DEFAULT_IP", "127.0.0.9", 1);
    setenv("QOR_BOARD_MORE_DISCOVERY_TARGETS", "127.0.0.1:40005,127.0.0.2:40007", 1);
    setenv("QOR_BOARD_COMMAND_TIMEOUT_MS", "300", 1);
    setenv("QOR_BOARD_STOP_PAUSE_MS", "0", 1);
    setenv("QOR_BOARD_WATCH_IDLE_MS", "20", 1);
    setenv("QOR_BOARD_WATCH_PERIOD_MS", "10", 1);
    // The good values are captured here, before the variables are overwritten with bad ones.
    const auto config = qor::BoardNetworkConfig::FromEnvironment();
    setenv("QOR_BOARD_COMMAND_TIMEOUT_MS", "-5", 1);
    const std::string badTime = ErrorOf([] { qor::BoardNetworkConfig::FromEnvironment(); });
    // 70000 is above 65535, the highest port. The time of -5 is still set, so the expected port
    // error also shows that the port is checked before the command time.
    setenv("QOR_BOARD_DISCOVERY_PORT", "70000", 1);
    const std::string badPort = ErrorOf([] { qor::BoardNetworkConfig::FromEnvironment(); });
    // The bad port has to go first, or its error could hide the one for the target without a port.
    unsetenv("QOR_BOARD_DISCOVERY_PORT");
    setenv("QOR_BOARD_MORE_DISCOVERY_TARGETS", "127.0.0.1:40005,127.0.0.1", 1);
    const std::string badTarget = ErrorOf([] { qor::BoardNetworkConfig::FromEnvironment(); });
    // Cleanup comes before the checks because a failing ASSERT leaves the test at once and would
    // pass these variables on to later tests.
    for (const char* name : {"QOR_BOARD_BROADCAST", "QOR_BOARD_LOCAL_ADDRESSES", "QOR_BOARD_DEFAULT_IP",
                             "QOR_BOARD_MORE_DISCOVERY_TARGETS", "QOR_BOARD_COMMAND_TIMEOUT_MS",
                             "QOR_BOARD_STOP_PAUSE_MS", "QOR_BOARD_WATCH_IDLE_MS", "QOR_BOARD_WATCH_PERIOD_MS"}) {
        unsetenv(name);
    }
    EXPECT_EQ(config.broadcastAddress, "127.0.0.1");
    EXPECT_EQ(config.discoveryPort, 40003);
    EXPECT_EQ(config.localAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(config.defaultBoardIp, "127.0.0.9");
    EXPECT_EQ(config.localDiscoveryPort, 32004);
    EXPECT_EQ(badPort, "Invalid port in QOR_BOARD_DISCOVERY_PORT: 70000");
    ASSERT_EQ(config.moreDiscoveryTargets.size(), 2u);
    EXPECT_EQ(config.moreDiscoveryTargets[1].address, "127.0.0.2");
    EXPECT_EQ(config.moreDiscoveryTargets[1].port, 40007);
    EXPECT_EQ(badTarget, "Invalid discovery target in QOR_BOARD_MORE_DISCOVERY_TARGETS: 127.0.0.1");
    // The variable is given in milliseconds but the command time is held in microseconds: 300
    // becomes 300000. The idle time further down stays in milliseconds, so 20 remains 20.
    EXPECT_EQ(config.timeouts.command.count(), 300000);
    EXPECT_EQ(config.timeouts.longCommand.count(), 30500000);
    EXPECT_EQ(config.timeouts.stopPause.count(), 0);
    EXPECT_EQ(config.timeouts.idleBeforeQuery.count(), 20);
    EXPECT_EQ(config.timeouts.watchPeriod.count(), 10);
    EXPECT_EQ(badTime, "Invalid time in QOR_BOARD_COMMAND_TIMEOUT_MS: -5");
}

TEST_F(BoardLinkTest, ConnectCheckWithinItsBudget)
{
    link = MakeLink();
    EXPECT_FALSE(link->CheckBoardAddress("", "1", 0));
    EXPECT_FALSE(link->CheckBoardAddress("not an address", "1", 50));

    const auto begin = std::chrono::steady_clock::now();
    // A budget of 0 selects the configured connectCheck time instead of giving up immediately.
    EXPECT_FALSE(link->CheckBoardAddress("127.0.0.1", ClosedPort(), 0));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, config.timeouts.connectCheck); // waits out the budget
    EXPECT_FALSE(link->Running());

    // A successful check leaves the link connected, so it is more than a probe.
    EXPECT_TRUE(link->CheckBoardAddress("127.0.0.1", std::to_string(board.CommandPort()), 200));
    EXPECT_TRUE(link->Running());
}

TEST_F(BoardLinkTest, ReconnectsAfterTheBoardClosedTheConnection)
{
    Connected();
    board.DropClient();
    // The first command after the drop discovers the loss and reports it as a status. From then on
    // the link is stopped and a further command throws.
    EXPECT_EQ(link->SendSpecial(Command::SetLEDOn, "").status, Status::Bad);
    EXPECT_FALSE(link->Running());
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::SetLEDOn, ""); }), "Serial port is not running");
    Connected();
    EXPECT_EQ(link->SendSpecial(Command::SetLEDOn, "").status, Status::Ok);
    // Only the two Connected calls opened connections; the failed commands did not reconnect by
    // themselves.
    EXPECT_EQ(board.Connections(), 2);
}
