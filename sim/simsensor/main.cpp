// simsensor: one or more whole simulated sensors on loopback, for simcam's remote backend
// (QOR_SIMSENSOR) and the library's board links. See sim/README.md.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include "sim/SimSensorServer.h"
#include "sim/SimulatedSensor.h"

namespace {

// Goes to standard output for --help and to standard error after an error that main catches. The
// sensor keys listed here are matched by name in ParseSensor, so a new key needs a change in both
// places.
const char kUsage[] =
    "usage: simsensor [--port N] [--dir DIR] [--sensor KIND[,key=value...]]... [--fault SERIAL:KIND[:ARG]]...\n"
    "  KIND: spinnaker (network board) or flycapture (register board behind the camera)\n"
    "  keys: serial, width, height, frames (16 or 28), model, board-port, discovery-port,\n"
    "        scene (plane:D, tilted:D:SX:SY, sphere:D:R:CX:CY, step:D:EDGE:H; millimetres),\n"
    "        albedo (BASE[:OBJECT]), noise (deviation, fraction of full scale), seed\n"
    "  faults: late-reply, no-reply, garbage, close-mid-transfer, close-mid-frame, drop-frames,\n"
    "          overheat, exit-mid-stack, late-delay, clear\n"
    "Prints one line per sensor and a ready line on standard output; stops on SIGTERM.\n";

// Empty parts in the middle are kept, but a trailing separator adds none: "a::b" gives "a", "" and
// "b", while "a:" gives only "a". Empty text gives no parts at all, so callers test for that
// before they read part 0.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

// Index counts from the kind or first value at 0. Text that is no number makes std::stod throw,
// which ends in main like the exception thrown here.
double Number(const std::vector<std::string>& parts, std::size_t index)
{
    if (index >= parts.size())
        throw std::invalid_argument("a value of the scene or albedo is missing");
    return std::stod(parts[index]);
}

// Part 0 is the kind and the numbers follow in the order of the factory's parameters:
// "step:500:10:5" becomes Scene::Step(500, 10, 5).
sim::Scene ParseScene(const std::string& text)
{
    const std::vector<std::string> parts = Split(text, ':');
    const std::string kind = parts.empty() ? std::string() : parts[0];
    if (kind == "plane")
        return sim::Scene::Plane(Number(parts, 1));
    if (kind == "tilted")
        return sim::Scene::TiltedPlane(Number(parts, 1), Number(parts, 2), Number(parts, 3));
    if (kind == "sphere")
        return sim::Scene::SphereOnPlane(Number(parts, 1), Number(parts, 2), Number(parts, 3), Number(parts, 4));
    if (kind == "step")
        return sim::Scene::Step(Number(parts, 1), Number(parts, 2), Number(parts, 3));
    throw std::invalid_argument("unknown scene: " + text);
}

// The range is checked before the narrowing cast; without the check 65536 would wrap to 0, which
// asks the system to choose a port.
unsigned short Port(const std::string& text)
{
    const unsigned long port = std::stoul(text);
    if (port > 65535)
        throw std::invalid_argument("not a port: " + text);
    return static_cast<unsigned short>(port);
}

// Fields that are not given keep the defaults of SimulatedSensorOptions, and a key given twice
// takes its last value. The default serial applies unless a serial key replaces it.
sim::SimulatedSensorOptions ParseSensor(const std::string& text, std::uint32_t defaultSerial, const std::string& dir)
{
    const std::vector<std::string> fields = Split(text, ',');
    sim::SimulatedSensorOptions options;
    if (fields.empty() || (fields[0] != "spinnaker" && fields[0] != "flycapture"))
        throw std::invalid_argument("sensor kind must be spinnaker or flycapture: " + text);
    options.kind = fields[0] == "flycapture" ? sim::SensorKind::FlyCapture : sim::SensorKind::Spinnaker;
    options.sensor.serial = defaultSerial;
    std::vector<std::string> albedo;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::size_t equals = fields[i].find('=');
        // Splits at the first '=', so a value may itself contain one. A field without '=' is all
        // key with an empty value, which the numeric keys reject because the conversion throws.
        const std::string key = fields[i].substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : fields[i].substr(equals + 1);
        if (key == "serial")
            options.sensor.serial = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "width")
            options.sensor.cameraWidth = std::stoi(value);
        else if (key == "height")
            options.sensor.cameraHeight = std::stoi(value);
        else if (key == "frames")
            options.frameCount = std::stoi(value);
        else if (key == "model")
            options.model = value;
        else if (key == "scene")
            options.scene = ParseScene(value);
        else if (key == "board-port")
            options.boardPort = Port(value);
        else if (key == "discovery-port")
            options.discoveryPort = Port(value);
        else if (key == "albedo")
            albedo = Split(value, ':');
        else if (key == "noise")
            options.noise = std::stod(value);
        else if (key == "seed")
            options.seed = static_cast<unsigned int>(std::stoul(value));
        else
            throw std::invalid_argument("unknown sensor key: " + key);
    }
    // Applied after the loop because the scene key replaces the whole scene; an albedo set on the
    // way would be lost when it stands before the scene. A single number serves for both base and
    // object.
    if (!albedo.empty())
        options.scene.SetAlbedo(Number(albedo, 0), albedo.size() > 1 ? Number(albedo, 1) : Number(albedo, 0));
    // Needs the final serial, so it also waits for the loop: directory "out" and serial 20000001
    // give "out/20000001.sdb". Without a directory the path stays empty and no database file is
    // written.
    if (!dir.empty())
        options.databasePath = dir + "/" + std::to_string(options.sensor.serial) + ".sdb";
    return options;
}

// Builds one line of space-separated key=value pairs for a program that starts the simulator. The
// kind follows from whether the sensor has a network board, and only then are there board and
// discovery ports to report.
std::string ReadyLine(const sim::SimulatedSensor& sensor, const sim::SimSensorServer& server)
{
    std::ostringstream line;
    const bool network = sensor.NetworkBoard() != nullptr;
    line << "sensor serial=" << sensor.Serial() << " kind=" << (network ? "spinnaker" : "flycapture")
         << " endpoint=" << server.Endpoint();
    if (network)
        line << " board=127.0.0.1:" << sensor.NetworkBoard()->CommandPort()
             << " discovery=" << sensor.NetworkBoard()->DiscoveryPort();
    line << " width=" << sensor.Options().sensor.cameraWidth << " height=" << sensor.Options().sensor.cameraHeight
         << " frames=" << sensor.Options().frameCount << " database=" << sensor.Options().databasePath;
    return line.str();
}

// The command line as text: sensors and faults are kept unparsed until Run has a serial to give
// out and a server to send the faults to.
struct Arguments {
    unsigned short port = 0;
    std::string dir;
    std::vector<std::string> sensors;
    std::vector<std::string> faults;
};

Arguments ParseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Tested before the check for a value, as help is the one option that takes none.
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (i + 1 >= argc)
            throw std::invalid_argument("missing value of " + option);
        // Advancing the index here consumes the value, so the loop goes on at the next option even
        // if the value itself starts with dashes.
        const std::string value = argv[++i];
        if (option == "--port")
            arguments.port = Port(value);
        else if (option == "--dir")
            arguments.dir = value;
        else if (option == "--sensor")
            arguments.sensors.push_back(value);
        else if (option == "--fault")
            arguments.faults.push_back(value);
        else
            throw std::invalid_argument("unknown option " + option);
    }
    // Without any --sensor there is one of each kind, with the default serials 20000001 and
    // 20000002.
    if (arguments.sensors.empty())
        arguments.sensors = {"spinnaker", "flycapture"};
    return arguments;
}

// "SERIAL:KIND[:ARG]" as the control command "fault SERIAL KIND ARG".
std::string FaultCommand(const std::string& text)
{
    std::vector<std::string> parts = Split(text, ':');
    // The argument is optional: "20000001:overheat" becomes "fault 20000001 overheat".
    if (parts.size() < 2 || parts.size() > 3)
        throw std::invalid_argument("fault must be SERIAL:KIND[:ARG]: " + text);
    return "fault " + parts[0] + " " + parts[1] + (parts.size() == 3 ? " " + parts[2] : std::string());
}

// The order matters: signals are blocked before the first thread starts, the sensors exist before
// the server that serves them, and exit handlers and faults are in place before the ready line
// invites clients. On return the server is destroyed before the local list of sensors.
int Run(int argc, char** argv)
{
    const Arguments arguments = ParseArguments(argc, argv);

    // SIGTERM and SIGINT are taken by sigwait below; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A stop signal that arrives during the start stays pending until sigwait takes it, instead of
    // killing the process half-way.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a reader of standard output that went away is no reason to stop

    std::vector<std::shared_ptr<sim::SimulatedSensor>> sensors;
    std::uint32_t serial = 20000001;
    // The counter advances for each sensor, also for one that names its own serial, so the default
    // depends only on the position on the command line.
    for (const auto& text : arguments.sensors)
        sensors.push_back(sim::SimulatedSensor::Create(ParseSensor(text, serial++, arguments.dir)));
    sim::SimSensorServer server(sensors, arguments.port);
    for (const auto& sensor : sensors) {
        sensor->SetExitHandler([] {
            std::cerr << "simsensor: exiting in the middle of a stack, as asked" << std::endl;
            // Ends the process without destructors or exit handlers, so clients see their
            // connections break in mid-stack. Status 3 tells this exit from the 2 of a start that
            // failed.
            std::_Exit(3);
        });
    }
    for (const auto& fault : arguments.faults) {
        std::string reply;
        // A refused fault stops the program before a ready line is printed, with the server's
        // reason as the error text.
        if (!server.Command(FaultCommand(fault), reply))
            throw std::invalid_argument(reply);
    }
    for (const auto& sensor : sensors)
        std::cout << ReadyLine(*sensor, server) << "\n";
    // The flush of std::endl also pushes out the sensor lines above, which a pipe would otherwise
    // hold back.
    std::cout << "ready endpoint=" << server.Endpoint() << " sensors=" << sensors.size() << std::endl;

    int signal = 0;
    // The main thread only waits from here on; the threads of the server and the sensors do the
    // work.
    sigwait(&stopSignals, &signal);
    return 0;
}

} // namespace

// Exit status: 0 after a stop signal or --help, 2 after an exception.
int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "simsensor: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
