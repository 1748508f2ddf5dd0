// Every message class of the cloud protocol.
#pragma once

#include "nbx_cc/first_generation.h"
#include "nbx_cc/hash_lookup.h"
#include "nbx_cc/notify_items.h"
#include "nbx_cc/packet.h"
#include "nbx_cc/reputation.h"
#include "nbx_cc/request_items.h"
