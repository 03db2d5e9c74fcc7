/* The five entry points of a plug-in module built on the kit: a small C interface
 * whose messages are JSON texts. The browser calls every entry point on its one
 * browser thread; the module hands messages back through `post`, from any thread,
 * and never waits for the browser to process them. */
#ifndef FB_ENTRY_H
#define FB_ENTRY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*fbk_post_fn)(void* ctx, const char* json);

/* Sets up the module: `config` {"binding": "firewyrm" | "npapi"}. 0 on success. */
int fbk_initialize(const char* config, fbk_post_fn post, void* ctx);
/* Destroys every instance and releases the module's global state. */
void fbk_shutdown(void);
/* Creates plug-in instance `id` for a MIME type. 0 on success. */
int fbk_instance_new(unsigned id, const char* mimetype);
/* Destroys the plug-in object of instance `id`; the page keeps its script object. */
void fbk_instance_destroy(unsigned id);
/* A request of the page or the browser's answer to a request of the module. */
void fbk_message(const char* json);

#ifdef __cplusplus
}
#endif

#endif
