/*
 * Traces a ray o + s * d against a plane, a tilted plane, a sphere resting on a plane or a step.
 * The factory functions choose the shape and SetAlbedo its reflectances. Intersect lets Nearest
 * find the smallest ray parameter above the minimum and the surface it lies on, then derives
 * normal and albedo from that surface. A miss is passed along as infinity.
 */
#include "sim/Scene.h"

#include <cmath>
#include <limits>

namespace sim {
namespace {

// Ray parameter of the plane Z = z0 + sx * X + sy * Y; infinity when the ray runs parallel.
double HitTiltedPlane(const cv::Vec3d& o, const cv::Vec3d& d, double z0, double sx, double sy)
{
    // Puts o + s * d into the plane equation and solves for s. With z0 = 100, sx = 0.5, sy = 0, o
    // at the origin and d = (1, 0, 1), s is 100 / 0.5 = 200, and the hit (200, 0, 200) fits 100 +
    // 0.5 * 200.
    const double denominator = d[2] - sx * d[0] - sy * d[1];
    if (denominator == 0.0)
        return std::numeric_limits<double>::infinity();
    return (z0 + sx * o[0] + sy * o[1] - o[2]) / denominator;
}

// Keeps the nearest candidate above the minimum, with the surface it lies on.
template <typename Surface>
void Consider(double candidate, Surface which, double minimum, double& best, Surface& surface)
{
    // Both comparisons are strict: an infinite candidate cannot beat the starting infinity, NaN
    // fails too, and a tie keeps the surface considered first.
    if (candidate > minimum && candidate < best) {
        best = candidate;
        surface = which;
    }
}

} // namespace

Scene Scene::Plane(double distance)
{
    Scene scene;
    scene.kind_ = Kind::Plane;
    scene.distance_ = distance;
    return scene;
}

Scene Scene::TiltedPlane(double distance, double slopeX, double slopeY)
{
    Scene scene = Plane(distance);
    scene.kind_ = Kind::TiltedPlane;
    scene.slopeX_ = slopeX;
    scene.slopeY_ = slopeY;
    return scene;
}

Scene Scene::SphereOnPlane(double distance, double radius, double centreX, double centreY)
{
    Scene scene = Plane(distance);
    scene.kind_ = Kind::SphereOnPlane;
    scene.radius_ = radius;
    // One radius before the plane, so the sphere touches it from the side of smaller Z.
    scene.sphereCentre_ = cv::Vec3d(centreX, centreY, distance - radius);
    return scene;
}

Scene Scene::Step(double distance, double edgeX, double height)
{
    Scene scene = Plane(distance);
    scene.kind_ = Kind::Step;
    scene.edgeX_ = edgeX;
    scene.height_ = height;
    return scene;
}

Scene& Scene::SetAlbedo(double base, double object)
{
    baseAlbedo_ = base;
    objectAlbedo_ = object;
    return *this;
}

double Scene::Nearest(const cv::Vec3d& o, const cv::Vec3d& d, double minimum, Surface& surface) const
{
    double best = std::numeric_limits<double>::infinity();
    switch (kind_) {
    case Kind::Plane:
    case Kind::TiltedPlane:
        Consider(HitTiltedPlane(o, d, distance_, slopeX_, slopeY_), Surface::Base, minimum, best, surface);
        break;
    case Kind::SphereOnPlane: {
        Consider(HitTiltedPlane(o, d, distance_, 0.0, 0.0), Surface::Base, minimum, best, surface);
        const cv::Vec3d oc = o - sphereCentre_;
        // b is half the usual linear coefficient, which removes the factors 2 and 4 from the root
        // formula. Dividing by a allows a d of any length.
        const double a = d.dot(d), b = oc.dot(d), c = oc.dot(oc) - radius_ * radius_;
        const double discriminant = b * b - a * c;
        if (discriminant >= 0.0) {
            const double root = std::sqrt(discriminant);
            Consider((-b - root) / a, Surface::Sphere, minimum, best, surface);
            // The far root counts when the near one is not above the minimum, as for a ray
            // starting inside the sphere.
            Consider((-b + root) / a, Surface::Sphere, minimum, best, surface);
        }
        break;
    }
    case Kind::Step: {
        const double low = HitTiltedPlane(o, d, distance_, 0.0, 0.0);
        if (o[0] + low * d[0] < edgeX_)
            Consider(low, Surface::Base, minimum, best, surface);
        const double high = HitTiltedPlane(o, d, distance_ - height_, 0.0, 0.0);
        if (o[0] + high * d[0] >= edgeX_)
            Consider(high, Surface::Raised, minimum, best, surface);
        if (d[0] != 0.0) {
            const double wall = (edgeX_ - o[0]) / d[0];
            const double z = o[2] + wall * d[2];
            // The wall fills only the gap between the two planes: Z from 80 to 100 for distance
            // 100 and height 20.
            if (z >= distance_ - height_ && z <= distance_)
                Consider(wall, Surface::Wall, minimum, best, surface);
        }
        break;
    }
    }
    return best;
}

cv::Vec3d Scene::Normal(Surface surface, const cv::Vec3d& point) const
{
    switch (surface) {
    case Surface::Base:
        return cv::normalize(cv::Vec3d(slopeX_, slopeY_, -1.0));
    case Surface::Raised:
        return {0.0, 0.0, -1.0};
    case Surface::Wall:
        return {1.0, 0.0, 0.0};
    case Surface::Sphere:
        break;
    }
    return (point - sphereCentre_) / radius_;
}

bool Scene::Intersect(const cv::Vec3d& o, const cv::Vec3d& d, double minimum, double& s) const
{
    Hit hit;
    if (!Intersect(o, d, minimum, hit))
        return false;
    s = hit.distance;
    return true;
}

bool Scene::Intersect(const cv::Vec3d& o, const cv::Vec3d& d, double minimum, Hit& hit) const
{
    Surface surface = Surface::Base;
    const double best = Nearest(o, d, minimum, surface);
    if (!std::isfinite(best))
        return false;
    // Measured in lengths of d, so it is a true distance only for a unit direction.
    hit.distance = best;
    hit.normal = Normal(surface, o + best * d);
    // Normal returns one fixed side per surface, such as +X for the wall; the flip makes it face
    // against the ray.
    if (hit.normal.dot(d) > 0.0)
        hit.normal = -hit.normal;
    hit.albedo = surface == Surface::Base ? baseAlbedo_ : objectAlbedo_;
    return true;
}

} // namespace sim
