/*
 * Builds the board network configuration by laying environment variables over the defaults of the
 * struct. FromEnvironment passes each field to an Override helper, which leaves it alone when the
 * variable is unset or empty. Numbers all go through ParseNumber, so a bad port or time throws and
 * no configuration is returned. Address texts are copied unchecked and are first parsed when a
 * search uses them.
 */
#include "board/BoardNetworkConfig.h"

#include <cstdlib>
#include <sstream>

#include "core/ExceptionImpl.h"

namespace qor {
namespace {

const char* Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void OverrideText(const char* name, std::string& target)
{
    if (const char* value = Variable(name)) {
        target = value;
    }
}

unsigned long ParseNumber(const char* what, const char* name, const std::string& text, unsigned long maximum)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    // strtoul accepts a minus sign and wraps the value, hence the test of the first character.
    // Trailing text is refused through end ("12a" stops at "a"), and an overflow returns the
    // largest unsigned long, which exceeds both maximums used here.
    if (text.empty() || text[0] == '-' || *end != '\0' || number > maximum) {
        throw ExceptionImpl(std::string("Invalid ") + what + " in " + name + ": " + text);
    }
    return number;
}

unsigned short ParsePort(const char* name, const std::string& text)
{
    return static_cast<unsigned short>(ParseNumber("port", name, text, 65535));
}

void OverridePort(const char* name, unsigned short& target)
{
    if (const char* value = Variable(name)) {
        target = ParsePort(name, value);
    }
}

// Milliseconds, up to an hour.
template <typename Duration> void OverrideMilliseconds(const char* name, Duration& target)
{
    if (const char* value = Variable(name)) {
        // The assignment converts to the unit of the target: "250" for a microsecond field stores
        // 250000.
        target = std::chrono::milliseconds(ParseNumber("time", name, value, 3600000));
    }
}

std::vector<std::string> CommaSeparated(const char* list)
{
    std::vector<std::string> items;
    std::istringstream stream(list);
    for (std::string item; std::getline(stream, item, ',');) {
        // Empty items vanish, so "a,,b" gives two items; spaces around an item are kept.
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

// "address:port" items, IPv4 addresses.
void OverrideTargets(const char* name, std::vector<BoardNetworkConfig::DiscoveryTarget>& targets)
{
    const char* list = Variable(name);
    if (list == nullptr) {
        return;
    }
    // The list replaces earlier targets instead of adding to them.
    targets.clear();
    for (const auto& item : CommaSeparated(list)) {
        const auto colon = item.rfind(':');
        if (colon == std::string::npos) {
            throw ExceptionImpl(std::string("Invalid discovery target in ") + name + ": " + item);
        }
        targets.push_back({item.substr(0, colon), ParsePort(name, item.substr(colon + 1))});
    }
}

} // namespace

BoardNetworkConfig BoardNetworkConfig::FromEnvironment()
{
    BoardNetworkConfig config;
    OverrideText("QOR_BOARD_BROADCAST", config.broadcastAddress);
    OverridePort("QOR_BOARD_DISCOVERY_PORT", config.discoveryPort);
    OverridePort("QOR_BOARD_LOCAL_DISCOVERY_PORT", config.localDiscoveryPort);
    OverrideText("QOR_BOARD_DEFAULT_IP", config.defaultBoardIp);
    // Stays text, so unlike the discovery ports it gets no range check here.
    OverrideText("QOR_BOARD_DEFAULT_PORT", config.defaultBoardPort);
    OverrideTargets("QOR_BOARD_MORE_DISCOVERY_TARGETS", config.moreDiscoveryTargets);
    OverrideMilliseconds("QOR_BOARD_LISTING_TIMEOUT_MS", config.timeouts.listing);
    OverrideMilliseconds("QOR_BOARD_COMMAND_TIMEOUT_MS", config.timeouts.command);
    OverrideMilliseconds("QOR_BOARD_STOP_PAUSE_MS", config.timeouts.stopPause);
    OverrideMilliseconds("QOR_BOARD_WATCH_IDLE_MS", config.timeouts.idleBeforeQuery);
    OverrideMilliseconds("QOR_BOARD_WATCH_PERIOD_MS", config.timeouts.watchPeriod);
    if (const char* list = Variable("QOR_BOARD_LOCAL_ADDRESSES")) {
        config.localAddresses = CommaSeparated(list);
    }
    return config;
}

} // namespace qor
