// The only source that includes the vision library's headers: they are heavy, and their templates
// are instantiated here, in a library built without sanitizers.
#include "engine/standin/face_kernels.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/optimization/optimization_least_squares.h>
#include <dlib/optimization/optimization_stop_strategies.h>

#include <algorithm>

namespace velmora::standin::kernels {

namespace {

// Copies exactly width × height bytes, row after row, into an array of height rows and width
// columns. Nothing checks the pixel count, so the caller must guarantee it.
dlib::array2d<unsigned char> imageOf(const GreyView& view) {
    dlib::array2d<unsigned char> img(view.height, view.width);
    std::copy(view.pixels, view.pixels + view.width * view.height, img.begin());
    return img;
}

}  // namespace

struct Detector::Impl {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
};

Detector::Detector() : impl_(std::make_unique<Impl>()) {}

// Deep-copies the detector state, so each copy has its own scanning scratch and can scan on a
// different thread.
Detector::Detector(const Detector& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

Detector& Detector::operator=(const Detector& other) {
    if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
    return *this;
}

Detector::~Detector() = default;

std::vector<Detection> Detector::scan(const GreyView& image) {
    const auto img = imageOf(image);
    std::vector<dlib::rect_detection> found;
    // A threshold of 0.0 keeps every window scoring above zero; callers apply their own cut-off to
    // `confidence`.
    impl_->detector(img, found, 0.0);
    std::vector<Detection> out;
    out.reserve(found.size());
    for (const auto& d : found)
        out.push_back({{d.rect.left(), d.rect.top(), d.rect.right(), d.rect.bottom()},
                       d.detection_confidence});
    return out;
}

struct Predictor::Impl {
    dlib::shape_predictor predictor;
};

Predictor::Predictor(std::istream& in) : impl_(std::make_unique<Impl>()) {
    // Deserialisation errors leave the constructor as exceptions, so no half-read predictor is
    // ever built.
    dlib::deserialize(impl_->predictor, in);
}

Predictor::~Predictor() = default;

size_t Predictor::parts() const {
    return impl_->predictor.num_parts();
}

size_t Predictor::features() const {
    return impl_->predictor.num_features();
}

std::vector<Point> Predictor::predict(const GreyView& image, const Rect& box) const {
    const auto shape =
        impl_->predictor(imageOf(image), dlib::rectangle(box.left, box.top, box.right, box.bottom));
    std::vector<Point> points;
    points.reserve(shape.num_parts());
    for (unsigned long i = 0; i < shape.num_parts(); ++i)
        points.push_back(
            {static_cast<double>(shape.part(i).x()), static_cast<double>(shape.part(i).y())});
    return points;
}

void solveLeastSquares(const std::vector<PoseSample>& samples, const PoseResidual& residual,
                       double minDelta, unsigned long maxIterations, PoseParams& params) {
    using Sample = dlib::matrix<double, 5, 1>;
    using Params = dlib::matrix<double, 6, 1>;
    std::vector<Sample> in;
    in.reserve(samples.size());
    for (const auto& s : samples) {
        Sample m;
        // The comma initialiser fills the 5×1 matrix in order: model x, y, z, observed pixel,
        // axis.
        m = s[0], s[1], s[2], s[3], s[4];
        in.push_back(m);
    }
    Params p;
    p = params[0], params[1], params[2], params[3], params[4], params[5];
    // Converts the solver's matrices back into plain arrays before calling `residual`.
    const auto f = [&](const Sample& s, const Params& q) {
        return residual({s(0), s(1), s(2), s(3), s(4)}, {q(0), q(1), q(2), q(3), q(4), q(5)});
    };
    // Solves in place on `p`; an exception leaves `params` unchanged, because the copy-back below
    // is skipped.
    dlib::solve_least_squares_lm(dlib::objective_delta_stop_strategy(minDelta, maxIterations), f,
                                 dlib::derivative(f, 1e-6), in, p);
    for (size_t i = 0; i < params.size(); ++i) params[i] = p(static_cast<long>(i));
}

}  // namespace velmora::standin::kernels
