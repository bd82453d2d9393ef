#ifndef VANDREL_VANDREL_H
#define VANDREL_VANDREL_H

// Everything a client program of the library uses. The disabled polls,
// vandrel/poll_epoll.h and vandrel/poll_kqueue.h, are left out and may be
// included directly.

#include "vandrel/bitfield.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/client_info.h"
#include "vandrel/client_list.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/download.h"
#include "vandrel/event.h"
#include "vandrel/exceptions.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/http.h"
#include "vandrel/library.h"
#include "vandrel/magnet.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/path.h"
#include "vandrel/peer.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"
#include "vandrel/poll.h"
#include "vandrel/poll_select.h"
#include "vandrel/rate.h"
#include "vandrel/resume.h"
#include "vandrel/throttle.h"
#include "vandrel/tracker.h"
#include "vandrel/tracker_list.h"
#include "vandrel/version.h"

#endif
