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

void OverridePort(const char* name, unsigned short& target)
{
    const char* value = Variable(name);
    if (value == nullptr) {
        return;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(value, &end, 10);
    if (*end != '\0' || port > 65535) {
        throw ExceptionImpl(std::string("Invalid port in ") + name + ": " + value);
    }
    target = static_cast<unsigned short>(port);
}

} // namespace

BoardNetworkConfig BoardNetworkConfig::FromEnvironment()
{
    BoardNetworkConfig config;
    OverrideText("QOR_BOARD_BROADCAST", config.broadcastAddress);
    OverridePort("QOR_BOARD_DISCOVERY_PORT", config.discoveryPort);
    OverridePort("QOR_BOARD_LOCAL_DISCOVERY_PORT", config.localDiscoveryPort);
    OverrideText("QOR_BOARD_DEFAULT_IP", config.defaultBoardIp);
    OverrideText("QOR_BOARD_DEFAULT_PORT", config.defaultBoardPort);
    if (const char* list = Variable("QOR_BOARD_LOCAL_ADDRESSES")) {
        std::istringstream stream(list);
        for (std::string address; std::getline(stream, address, ',');) {
            if (!address.empty()) {
                config.localAddresses.push_back(address);
            }
        }
    }
    return config;
}

} // namespace qor
