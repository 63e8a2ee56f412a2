// Inbox list scan: message objects cut out of a mail list reply, apart from the network.
#ifndef BV_MAIL_H
#define BV_MAIL_H

#include "bvproto.h"

// Reply buffer of the list and body calls, and the scratch text that holds one message object.
#define BV_MAIL_REPLY_CAPACITY 24576
#define BV_MAIL_OBJECT_CAPACITY 1024

// Scans reply from its "messages" key: each object that begins exactly {"id" and ends at the
// first } after it fills the next slot of items, cleared first; an entry whose id is 0 or less
// is overwritten by the next one. Returns the number of entries stored (0 to max_items), 0 when
// "messages" is absent. items may be null only when max_items is 0 or less.
int mail_list_scan(const char *reply, bv_mail_item *items, int max_items);

#endif
