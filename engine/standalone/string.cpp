/*
 * Implements string views and two kinds of owning string. A view is a vtable plus a borrowed
 * pointer and a length, and its operations clamp positions so results stay inside the viewed
 * bytes. An owning string is a handle to an instance record that holds an allocator, a buffer of
 * length + 1 bytes and the length. Both owning vtables get the same functions, so the allocator
 * stored in the instance decides which heap is used. A handle whose instance is null reports
 * length 0 and null data, and freeing it does nothing.
 */
#include "standalone/string.h"

#include <cstring>

#include <openssl/crypto.h>

namespace {

// Views

int view_equals(const zq_eng_str_view* self, const void* bytes, size_t length) {
  // The length-0 case skips memcmp, so an empty view with a null pointer is never passed to it.
  return self->length == length && (length == 0 || memcmp(self->data, bytes, length) == 0);
}

int view_starts_with(const zq_eng_str_view* self, const void* bytes, size_t length) {
  return self->length >= length && (length == 0 || memcmp(self->data, bytes, length) == 0);
}

int view_starts_with_cstr(const zq_eng_str_view* self, const char* prefix) {
  return view_starts_with(self, prefix, strlen(prefix));
}

// A start at or past the end returns -1 before any pointer arithmetic; for "a;b", find of ';' from
// 0 gives 1 and from 2 gives -1.
long view_find(const zq_eng_str_view* self, unsigned char byte, size_t from) {
  if (from >= self->length) return -1;
  const void* hit = memchr(self->data + from, byte, self->length - from);
  return hit ? static_cast<const unsigned char*>(hit) - self->data : -1;
}

// For a 5-byte view, substr(3, 10) gives position 3 and count 2, and substr(7, 1) gives an empty
// view at the end.
zq_eng_str_view view_substr(const zq_eng_str_view* self, size_t position, size_t count) {
  if (position > self->length) position = self->length;
  if (count > self->length - position) count = self->length - position;
  return {self->vtable, self->data + position, count};
}

int view_empty(const zq_eng_str_view* self) {
  return self->length == 0;
}
size_t view_length(const zq_eng_str_view* self) {
  return self->length;
}
const unsigned char* view_data(const zq_eng_str_view* self) {
  return self->data;
}
// Precondition: the view is not empty, because neither front nor at checks bounds.
unsigned char view_front(const zq_eng_str_view* self) {
  return self->data[0];
}
unsigned char view_at(const zq_eng_str_view* self, size_t index) {
  return self->data[index];
}

// Clamping to the length keeps data inside the view and length from wrapping.
void view_remove_prefix(zq_eng_str_view* self, size_t n) {
  if (n > self->length) n = self->length;
  self->data += n;
  self->length -= n;
}

// Owning strings

void string_free(zq_eng_basic_string* self) {
  // The buffer goes back through the instance's own allocator, then the record is freed; nulling
  // the instance makes a second free a no-op.
  if (!self->instance) return;
  zq_eng_basic_string_finish(self->instance);
  OPENSSL_free(self->instance);
  self->instance = nullptr;
}

size_t string_length(const zq_eng_basic_string* self) {
  return self->instance ? self->instance->length : 0;
}

unsigned char* string_data(const zq_eng_basic_string* self) {
  return self->instance ? self->instance->data : nullptr;
}

zq_eng_str_view string_view(const zq_eng_basic_string* self) {
  return self->instance ? zq_eng_str_view_new(self->instance->data, self->instance->length)
                        : zq_eng_str_view_new(nullptr, 0);
}

int string_resize(zq_eng_basic_string* self, size_t n) {
  zq_eng_basic_string_inst* s = self->instance;
  // Rejecting n == SIZE_MAX stops n + 1 from wrapping to a zero-byte request.
  if (!s || n + 1 == 0) return 0;
  // The old size passed is length + 1, or 0 when there is no buffer, so the secure allocator knows
  // how many bytes to copy and wipe. If allocation fails, the string keeps its old buffer and
  // length.
  auto* grown = static_cast<unsigned char*>(s->allocator(s->data, s->data ? s->length + 1 : 0, n + 1));
  if (!grown) return 0;
  s->data = grown;
  s->length = n;
  s->data[n] = 0;
  return 1;
}

void string_set(zq_eng_basic_string* self, size_t index, unsigned char byte) {
  if (self->instance && index < self->instance->length) self->instance->data[index] = byte;
}

// A new size of 0 means release, and the result is then null.
void* heap_allocator(void* old_buffer, size_t, size_t new_size) {
  if (new_size == 0) {
    OPENSSL_free(old_buffer);
    return nullptr;
  }
  return OPENSSL_realloc(old_buffer, new_size);
}

// Never lets a byte of the old block survive outside the secure heap.
void* secure_allocator(void* old_buffer, size_t old_size, size_t new_size) {
  void* fresh = nullptr;
  if (new_size != 0) {
    // The fresh block starts zeroed, so only the copied bytes come from the old block; growing 4
    // to 9 bytes copies 4 and leaves 5 zeros, while shrinking 9 to 4 copies 4.
    fresh = OPENSSL_secure_zalloc(new_size);
    // If allocation fails, the old block is left as it was.
    if (!fresh) return nullptr;
    if (old_buffer) memcpy(fresh, old_buffer, old_size < new_size ? old_size : new_size);
  }
  if (old_buffer) {
    OPENSSL_cleanse(old_buffer, old_size);
    OPENSSL_secure_free(old_buffer);
  }
  return fresh;
}

void string_vtable_init(zq_eng_basic_string_vtable* vtable) {
  zq_eng_basic_string_vtable_init(vtable);
}

// With a view, `n` is ignored and the view's bytes are copied; otherwise `n` zero bytes are
// allocated. Any failure frees the record and returns a handle whose vtable and instance are both
// null.
zq_eng_basic_string make(const zq_eng_basic_string_vtable* vtable, zq_eng_str_allocator allocator, size_t n,
                         const zq_eng_str_view* from) {
  if (!vtable) return {nullptr, nullptr};
  auto* s = static_cast<zq_eng_basic_string_inst*>(OPENSSL_zalloc(sizeof(zq_eng_basic_string_inst)));
  if (!s) return {nullptr, nullptr};
  const int ok = from ? zq_eng_basic_string_init_from_view(s, allocator, from)
                      : zq_eng_basic_string_init(s, allocator, n);
  if (!ok) {
    OPENSSL_free(s);
    return {nullptr, nullptr};
  }
  return {vtable, s};
}

}  // namespace

const zq_eng_str_view_vtable* zq_eng_str_view_vtable_get() {
  // Each kind keeps one function-local table, filled through zq_eng_vtable_fill with its own flag.
  static zq_eng_str_view_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, zq_eng_str_view_vtable_init);
}

void zq_eng_str_view_vtable_init(zq_eng_str_view_vtable* vtable) {
  vtable->equals = view_equals;
  vtable->starts_with = view_starts_with;
  vtable->starts_with_cstr = view_starts_with_cstr;
  vtable->find = view_find;
  vtable->substr = view_substr;
  vtable->empty = view_empty;
  vtable->length = view_length;
  vtable->data = view_data;
  vtable->front = view_front;
  vtable->at = view_at;
  vtable->remove_prefix = view_remove_prefix;
}

zq_eng_str_view zq_eng_str_view_new(const void* data, size_t length) {
  // A null pointer forces the length to 0, so no view has a length without data.
  return {zq_eng_str_view_vtable_get(), static_cast<const unsigned char*>(data), data ? length : 0};
}

zq_eng_str_view zq_eng_str_view_new_from_cstr(const char* cstr) {
  return zq_eng_str_view_new(cstr, cstr ? strlen(cstr) : 0);
}

zq_eng_str_view zq_eng_str_view_new_from_p11(const CK_UTF8CHAR* field, size_t width) {
  while (width > 0 && field[width - 1] == ' ') --width;
  return zq_eng_str_view_new(field, width);
}

void zq_eng_basic_string_vtable_init(zq_eng_basic_string_vtable* vtable) {
  vtable->free = string_free;
  vtable->length = string_length;
  vtable->data = string_data;
  vtable->view = string_view;
  vtable->resize = string_resize;
  vtable->set = string_set;
}

int zq_eng_basic_string_init(zq_eng_basic_string_inst* self, zq_eng_str_allocator allocator, size_t n) {
  if (n + 1 == 0) return 0;
  self->allocator = allocator;
  // The extra byte holds the terminating zero, and the memset below zeroes every byte.
  self->data = static_cast<unsigned char*>(allocator(nullptr, 0, n + 1));
  if (!self->data) return 0;
  memset(self->data, 0, n + 1);
  self->length = n;
  return 1;
}

int zq_eng_basic_string_init_from_view(zq_eng_basic_string_inst* self, zq_eng_str_allocator allocator,
                                       const zq_eng_str_view* view) {
  if (!zq_eng_basic_string_init(self, allocator, view->length)) return 0;
  if (view->length) memcpy(self->data, view->data, view->length);
  return 1;
}

void zq_eng_basic_string_finish(zq_eng_basic_string_inst* self) {
  // The old size passed is length + 1, matching what init requested.
  if (self->data) self->allocator(self->data, self->length + 1, 0);
  self->data = nullptr;
  self->length = 0;
}

const zq_eng_basic_string_vtable* zq_eng_string_vtable_get() {
  static zq_eng_basic_string_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, string_vtable_init);
}

zq_eng_string zq_eng_string_new(size_t n) {
  return make(zq_eng_string_vtable_get(), heap_allocator, n, nullptr);
}

zq_eng_string zq_eng_string_new_from_view(const zq_eng_str_view* view) {
  // The 0 is unused because a view is given.
  return make(zq_eng_string_vtable_get(), heap_allocator, 0, view);
}

zq_eng_string zq_eng_string_new_null() {
  // A null handle has a vtable but no instance, so calls through it are no-ops or return 0 or
  // null.
  return {zq_eng_string_vtable_get(), nullptr};
}

const zq_eng_basic_string_vtable* zq_eng_secure_string_vtable_get() {
  // This is a separate table with the same functions as the ordinary one, so the vtable pointer is
  // what tells the two kinds apart.
  static zq_eng_basic_string_vtable vtable;
  static std::atomic<unsigned char> initialized{0};
  return zq_eng_vtable_fill(vtable, initialized, string_vtable_init);
}

zq_eng_secure_string zq_eng_secure_string_new(size_t n) {
  return make(zq_eng_secure_string_vtable_get(), secure_allocator, n, nullptr);
}

zq_eng_secure_string zq_eng_secure_string_new_from_view(const zq_eng_str_view* view) {
  return make(zq_eng_secure_string_vtable_get(), secure_allocator, 0, view);
}

zq_eng_secure_string zq_eng_secure_string_new_null() {
  return {zq_eng_secure_string_vtable_get(), nullptr};
}
