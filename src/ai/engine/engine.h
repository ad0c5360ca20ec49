#pragma once
// The neural engine's public entry point.

#include "ai/engine/activations.h"
#include "ai/engine/errors.h"
#include "ai/engine/functional.h"
#include "ai/engine/init.h"
#include "ai/engine/layers.h"
#include "ai/engine/losses.h"
#include "ai/engine/model.h"
#include "ai/engine/ndarray.h"
#include "ai/engine/optim.h"
#include "ai/engine/random.h"
#include "ai/engine/state.h"
#include "ai/engine/tensor.h"
