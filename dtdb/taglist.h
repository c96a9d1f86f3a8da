// A flat list of tag and value pairs: texts of the form <tag>value</tag><tag>value</tag>... read
// into a chain of nodes, written back, searched by tag and released. The module has a started flag
// of its own; every call but the release answers 1 while it is stopped. Nodes and their texts come
// from mk_plat_alloc.
#pragma once

struct dtdb_taglist_node {
    char* tag;
    char* value;
    dtdb_taglist_node* next;
};

// 0; 1 when already started (start) or not started (stop).
int dtdb_taglist_start();
int dtdb_taglist_stop();

// Reads a whole text of pairs, each a tag, its value (no "<" in it) and the matching closing tag,
// back to back. 0; 1 not started, null argument or malformed text; 2 out of memory. On failure
// nothing is handed out.
int dtdb_taglist_parse(const char* text, dtdb_taglist_node** list);
// Writes the chain back in the same form into a new text. 0, 1 or 2.
int dtdb_taglist_write(const dtdb_taglist_node* list, char** text);
// The value of the first node with this tag, or null.
const char* dtdb_taglist_find(const dtdb_taglist_node* list, const char* tag);
// Releases the chain and sets *list to null; a null chain is accepted.
void dtdb_taglist_free(dtdb_taglist_node** list);
