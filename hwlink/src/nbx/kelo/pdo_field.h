/* Field access of the packed little-endian process-data images: by byte offset through memcpy,
 * so that no misaligned pointer is formed. Internal to hwlink.
 */
#ifndef HWLINK_SRC_NBX_KELO_PDO_FIELD_H
#define HWLINK_SRC_NBX_KELO_PDO_FIELD_H

#include <stdint.h>
#include <string.h>

_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "images are stored in host order");

static inline double hwlink_pdo_f32(const void* image, size_t offset) {
    float value;
    memcpy(&value, (const unsigned char*)image + offset, sizeof value);
    return value;
}

static inline uint16_t hwlink_pdo_u16(const void* image, size_t offset) {
    uint16_t value;
    memcpy(&value, (const unsigned char*)image + offset, sizeof value);
    return value;
}

static inline uint64_t hwlink_pdo_u64(const void* image, size_t offset) {
    uint64_t value;
    memcpy(&value, (const unsigned char*)image + offset, sizeof value);
    return value;
}

static inline void hwlink_pdo_put_f32(void* image, size_t offset, float value) {
    memcpy((unsigned char*)image + offset, &value, sizeof value);
}

static inline void hwlink_pdo_put_u16(void* image, size_t offset, uint16_t value) {
    memcpy((unsigned char*)image + offset, &value, sizeof value);
}

static inline void hwlink_pdo_put_u32(void* image, size_t offset, uint32_t value) {
    memcpy((unsigned char*)image + offset, &value, sizeof value);
}

/* Reads `field` of image type `type` at `image`, as float widened to double or as integer. */
#define HWLINK_PDO_F32(image, type, field) hwlink_pdo_f32((image), offsetof(type, field))
#define HWLINK_PDO_U16(image, type, field) hwlink_pdo_u16((image), offsetof(type, field))
#define HWLINK_PDO_U64(image, type, field) hwlink_pdo_u64((image), offsetof(type, field))

#endif
