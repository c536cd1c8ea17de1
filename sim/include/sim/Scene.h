#pragma once

#include <opencv2/core.hpp>

namespace sim {

// A surface in front of the sensor, in camera coordinates (millimetres; the camera sits at the
// origin and looks along +Z).
class Scene {
public:
    enum class Kind { Plane, TiltedPlane, SphereOnPlane, Step };

    // The plane Z = distance.
    static Scene Plane(double distance);
    // The plane Z = distance + slopeX * X + slopeY * Y.
    static Scene TiltedPlane(double distance, double slopeX, double slopeY);
    // The plane Z = distance with a sphere of the given radius lying on it (touching it at
    // X = centreX, Y = centreY).
    static Scene SphereOnPlane(double distance, double radius, double centreX, double centreY);
    // The plane Z = distance for X < edgeX and Z = distance - height for X >= edgeX, joined by a
    // wall at X = edgeX.
    static Scene Step(double distance, double edgeX, double height);

    // The share of light each surface sends back (1 after construction): the base plane (the
    // step's lower part), and the object on it (the sphere, the step's raised part and its wall).
    Scene& SetAlbedo(double base, double object);

    Kind kind() const { return kind_; }

    // The first surface a ray meets: its distance along the ray, its unit normal (facing the ray's
    // origin) and its albedo.
    struct Hit {
        double distance = 0.0;
        cv::Vec3d normal;
        double albedo = 1.0;
    };

    // Distance s > minimum along origin + s * direction to the first surface hit; false on a miss.
    bool Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction, double minimum, double& s) const;
    bool Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction, double minimum, Hit& hit) const;

private:
    enum class Surface { Base, Raised, Wall, Sphere };

    Scene() = default;
    // Distance and surface of the first hit beyond the minimum; infinity on a miss.
    double Nearest(const cv::Vec3d& origin, const cv::Vec3d& direction, double minimum, Surface& surface) const;
    cv::Vec3d Normal(Surface surface, const cv::Vec3d& point) const;

    Kind kind_ = Kind::Plane;
    double distance_ = 0.0;
    double slopeX_ = 0.0, slopeY_ = 0.0;
    cv::Vec3d sphereCentre_;
    double radius_ = 0.0;
    double edgeX_ = 0.0, height_ = 0.0;
    double baseAlbedo_ = 1.0, objectAlbedo_ = 1.0;
};

} // namespace sim
