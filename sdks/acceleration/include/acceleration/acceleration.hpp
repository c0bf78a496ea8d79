/// @file
/// The router configuration API client, all of it.
#pragma once

#include "acceleration/client.hpp"
#include "acceleration/http.hpp"
#include "acceleration/json.hpp"
#include "acceleration/models.hpp"
