#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <vector>

// The face AI's calls into the vision library, behind plain types. They are built without
// sanitizers (see CMakeLists.txt), so they check nothing: callers pass images whose pixel count
// matches their size.
namespace velmora::standin::kernels {

/// A grey image, row after row, exactly `width * height` bytes at `pixels`.
struct GreyView {
    const unsigned char* pixels = nullptr;
    long width = 0, height = 0;
};

/// A box in pixels, its right and bottom inclusive.
struct Rect {
    long left = 0, top = 0, right = 0, bottom = 0;
};

struct Detection {
    Rect rect;
    double confidence = 0;
};

struct Point {
    double x = 0, y = 0;
};

/// The library's frontal face detector. Scanning uses scratch space inside it, so each thread
/// that scans needs a copy of its own.
class Detector {
  public:
    Detector();
    Detector(const Detector& other);
    Detector& operator=(const Detector& other);
    ~Detector();

    /// Every window scoring above 0, in the detector's order.
    std::vector<Detection> scan(const GreyView& image);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A landmark predictor, read once and used from any thread.
class Predictor {
  public:
    /// Reads a serialised predictor from `in`; throws std::exception when it holds none.
    explicit Predictor(std::istream& in);
    Predictor(const Predictor&) = delete;
    Predictor& operator=(const Predictor&) = delete;
    ~Predictor();

    size_t parts() const;
    size_t features() const;

    /// The landmarks of the face in `box`.
    std::vector<Point> predict(const GreyView& image, const Rect& box) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using PoseSample = std::array<double, 5>;
using PoseParams = std::array<double, 6>;
/// One sample's residual under the parameters.
using PoseResidual = std::function<double(const PoseSample&, const PoseParams&)>;

/// Levenberg-Marquardt from `params`, with numerical derivatives of `residual` (step 1e-6), until
/// an iteration improves the squared error by less than `minDelta` or after `maxIterations`.
/// Throws std::exception when the solver fails.
void solveLeastSquares(const std::vector<PoseSample>& samples, const PoseResidual& residual,
                       double minDelta, unsigned long maxIterations, PoseParams& params);

}  // namespace velmora::standin::kernels
