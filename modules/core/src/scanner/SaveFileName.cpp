/*
 * Builds default file names for save commands, writes images and turns the outcome of a save into
 * the command's numeric answer. The order and serial numbers are checked before they enter a name,
 * while the prefix is used as the caller gives it.
 */
#include "scanner/SaveFileName.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/ExceptionImpl.h"
#include "settings/SensorDB.h"

std::string TimeStampedFileName(const std::string& prefix, const std::string& orderNumber,
                                const std::string& serialNumber, const std::tm& localTime)
{
    RequireSafeFileNameParts(orderNumber, serialNumber);
    const auto number = [](int value) { return std::to_string(value); };
    // std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024
    // and 1.
    return prefix + orderNumber + "_" + serialNumber + "_" + number(localTime.tm_year + 1900) + "_" +
           number(localTime.tm_mon + 1) + "_" + number(localTime.tm_mday) + "_" + number(localTime.tm_hour) +
           number(localTime.tm_min) + number(localTime.tm_sec);
}

void RequireSafeFileNameParts(const std::string& orderNumber, const std::string& serialNumber)
{
    if (!qor::SensorDB::IsSafeFileNamePart(orderNumber) || !qor::SensorDB::IsSafeFileNamePart(serialNumber))
        throw qor::ExceptionImpl("The order or serial number cannot be part of a file name");
}

int SaveCommandAnswer(qor::SaveResult result)
{
    switch (result) {
    case qor::SaveResult::Saved:
        return 0;
    case qor::SaveResult::CannotOpen:
        return -11;
    case qor::SaveResult::WriteFailed:
        // Leaves the switch to share the final return, which also answers any value without a case
        // of its own.
        break;
    }
    return -1000;
}

qor::SaveResult SaveImageFile(const std::string& path, const cv::Mat& image)
{
    // Encoded in memory: the image library's own file writer does not notice a short write.
    return qor::SaveStream(path, std::ios::binary, [&](std::ofstream& out) {
        std::vector<unsigned char> encoded;
        // extension() keeps the dot, as in ".png", which is the form imencode expects.
        cv::imencode(std::filesystem::path(path).extension().string(), image, encoded);
        out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    });
}
