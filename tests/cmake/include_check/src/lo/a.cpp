#include "lo/a.h"
#include "mid/c.h"
#include "hi/b.h"
#include <vector>
