#pragma once
// Every tracker operation of the client library.

#include "velmora_client/api/agile.hpp"
#include "velmora_client/api/articles.hpp"
#include "velmora_client/api/attachments.hpp"
#include "velmora_client/api/comments.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/api/fields.hpp"
#include "velmora_client/api/inspect.hpp"
#include "velmora_client/api/issues.hpp"
#include "velmora_client/api/links.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/api/path.hpp"
#include "velmora_client/api/projects.hpp"
#include "velmora_client/api/timeline.hpp"
#include "velmora_client/api/vcs.hpp"
#include "velmora_client/api/verb_list.hpp"
