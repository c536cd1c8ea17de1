#pragma once

#include <ctime>
#include <string>

#include <opencv2/core.hpp>

#include "core/SafeFileSave.h"

// The name a save command builds when it is given none: prefix + order number + "_" + serial
// number + "_" + year + "_" + month + "_" + day + "_" + hour + minute + second, every number
// without leading zeros (09:05:12 gives 9512). The two numbers come from the sensor's factory
// settings; a text that could lead the name out of the working directory ('/', "..", a control
// character) throws ExceptionImpl.
std::string TimeStampedFileName(const std::string& prefix, const std::string& orderNumber,
                                const std::string& serialNumber, const std::tm& localTime);

// Throws ExceptionImpl unless both numbers may be part of a file name in the working directory.
void RequireSafeFileNameParts(const std::string& orderNumber, const std::string& serialNumber);

// A save command's answer for how its file save ended: 0 saved, -11 no file could be created under
// that name, -1000 writing failed on the way (and nothing was left under the name).
int SaveCommandAnswer(qor::SaveResult result);

// An image file written by the image library, its encoding chosen by the name's extension.
qor::SaveResult SaveImageFile(const std::string& path, const cv::Mat& image);
