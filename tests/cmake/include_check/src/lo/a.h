#pragma once
#include "mid/c.h"
