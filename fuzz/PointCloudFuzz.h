#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "reconstruction/PointCloudImpl.h"

namespace qorfuzz {

// Loads the input as a point-cloud file of the given format; a cloud that loads is read out and
// written again, so the writers and maps see whatever values a file can carry.
inline void LoadPointCloud(const std::uint8_t* data, std::size_t size, const char* name, qor::PointCloudFormat format)
{
    InputFile input(data, size, name);
    ExpectRefusalOrSuccess([&] {
        qor::PointCloudImpl cloud(0, 0, nullptr, false);
        cloud.Load(input.path(), format);
        if (cloud.GetWidth() == 0)
            return;
        cloud.GetZMap();
        const std::string output = (input.folder() / "output").string();
        for (const qor::PointCloudFormat written : {qor::PCM, qor::ASC, qor::RAW, qor::BIN, format})
            cloud.Save(output, written);
    });
}

} // namespace qorfuzz
