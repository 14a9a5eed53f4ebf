// APMFilterAnswer: what evaluating one audience filter answers: true, false,
// or nothing ("unknown": the filter cannot be evaluated against the input).
#pragma once

#include <optional>

using APMFilterAnswer = std::optional<bool>;
