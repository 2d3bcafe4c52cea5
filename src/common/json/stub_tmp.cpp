#include "common/json/value.hpp"
