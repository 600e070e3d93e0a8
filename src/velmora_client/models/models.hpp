#pragma once
// All tracker records.

#include "velmora_client/models/activity.hpp"
#include "velmora_client/models/article.hpp"
#include "velmora_client/models/inspect.hpp"
#include "velmora_client/models/issue.hpp"
#include "velmora_client/models/link.hpp"
#include "velmora_client/models/timeline.hpp"
#include "velmora_client/models/user.hpp"
