// The nbx codec: everything a message declaration needs.
#pragma once

#include "nbx/atom.h"
#include "nbx/choice.h"
#include "nbx/codec.h"
#include "nbx/map.h"
#include "nbx/record.h"
#include "nbx/result.h"
#include "nbx/sequence.h"
#include "nbx/string.h"
#include "nbx/text.h"
#include "nbx/value_ops.h"
#include "nbx/varint.h"
