// HarfBuzz, opened on the first appearance drawn (base/deferred_lib.h): text
// shaping and font subsetting, with the score of libraries they bring
// (FreeType, GLib, Graphite, PNG...), are not needed to read a form.
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include "base/deferred_lib.h"

using base::LibHarfBuzz;
using base::LibHarfBuzzSubset;

extern "C" {

VELMAR_DEFERRED(LibHarfBuzz(), hb_blob_t*, hb_blob_create_from_file_or_fail, (const char* file_name), (file_name))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_blob_destroy, (hb_blob_t * blob), (blob))
VELMAR_DEFERRED(LibHarfBuzz(), const char*, hb_blob_get_data, (hb_blob_t * blob, unsigned int* length), (blob, length))
VELMAR_DEFERRED(LibHarfBuzz(), unsigned int, hb_blob_get_length, (hb_blob_t * blob), (blob))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_buffer_add_utf32,
                (hb_buffer_t * buffer, const uint32_t* text, int text_length, unsigned int item_offset,
                 int item_length),
                (buffer, text, text_length, item_offset, item_length))
VELMAR_DEFERRED(LibHarfBuzz(), hb_buffer_t*, hb_buffer_create, (void), ())
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_buffer_destroy, (hb_buffer_t * buffer), (buffer))
VELMAR_DEFERRED(LibHarfBuzz(), hb_glyph_info_t*, hb_buffer_get_glyph_infos,
                (hb_buffer_t * buffer, unsigned int* length), (buffer, length))
VELMAR_DEFERRED(LibHarfBuzz(), hb_glyph_position_t*, hb_buffer_get_glyph_positions,
                (hb_buffer_t * buffer, unsigned int* length), (buffer, length))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_buffer_guess_segment_properties, (hb_buffer_t * buffer), (buffer))
VELMAR_DEFERRED(LibHarfBuzz(), hb_face_t*, hb_face_create, (hb_blob_t * blob, unsigned int index), (blob, index))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_face_destroy, (hb_face_t * face), (face))
VELMAR_DEFERRED(LibHarfBuzz(), unsigned int, hb_face_get_glyph_count, (const hb_face_t* face), (face))
VELMAR_DEFERRED(LibHarfBuzz(), unsigned int, hb_face_get_upem, (const hb_face_t* face), (face))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_face_make_immutable, (hb_face_t * face), (face))
VELMAR_DEFERRED(LibHarfBuzz(), hb_blob_t*, hb_face_reference_blob, (hb_face_t * face), (face))
VELMAR_DEFERRED(LibHarfBuzz(), hb_blob_t*, hb_face_reference_table, (const hb_face_t* face, hb_tag_t tag), (face, tag))
VELMAR_DEFERRED(LibHarfBuzz(), hb_font_t*, hb_font_create, (hb_face_t * face), (face))
VELMAR_DEFERRED(LibHarfBuzz(), hb_position_t, hb_font_get_glyph_h_advance, (hb_font_t * font, hb_codepoint_t glyph),
                (font, glyph))
VELMAR_DEFERRED(LibHarfBuzz(), hb_bool_t, hb_font_get_nominal_glyph,
                (hb_font_t * font, hb_codepoint_t unicode, hb_codepoint_t* glyph), (font, unicode, glyph))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_font_make_immutable, (hb_font_t * font), (font))
VELMAR_DEFERRED(LibHarfBuzz(), hb_codepoint_t, hb_map_get, (const hb_map_t* map, hb_codepoint_t key), (map, key))
VELMAR_DEFERRED(LibHarfBuzz(), hb_bool_t, hb_ot_metrics_get_position,
                (hb_font_t * font, hb_ot_metrics_tag_t metrics_tag, hb_position_t* position),
                (font, metrics_tag, position))
VELMAR_DEFERRED(LibHarfBuzz(), unsigned int, hb_ot_name_get_utf8,
                (hb_face_t * face, hb_ot_name_id_t name_id, hb_language_t language, unsigned int* text_size,
                 char* text),
                (face, name_id, language, text_size, text))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_set_add, (hb_set_t * set, hb_codepoint_t codepoint), (set, codepoint))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_set_clear, (hb_set_t * set), (set))
VELMAR_DEFERRED(LibHarfBuzzSubset(), hb_subset_input_t*, hb_subset_input_create_or_fail, (void), ())
VELMAR_DEFERRED(LibHarfBuzzSubset(), void, hb_subset_input_destroy, (hb_subset_input_t * input), (input))
VELMAR_DEFERRED(LibHarfBuzzSubset(), hb_set_t*, hb_subset_input_glyph_set, (hb_subset_input_t * input), (input))
VELMAR_DEFERRED(LibHarfBuzzSubset(), hb_set_t*, hb_subset_input_set,
                (hb_subset_input_t * input, hb_subset_sets_t set_type), (input, set_type))
VELMAR_DEFERRED(LibHarfBuzzSubset(), void, hb_subset_input_set_flags, (hb_subset_input_t * input, unsigned value),
                (input, value))
VELMAR_DEFERRED(LibHarfBuzzSubset(), hb_subset_plan_t*, hb_subset_plan_create_or_fail,
                (hb_face_t * face, const hb_subset_input_t* input), (face, input))
VELMAR_DEFERRED(LibHarfBuzzSubset(), void, hb_subset_plan_destroy, (hb_subset_plan_t * plan), (plan))
VELMAR_DEFERRED(LibHarfBuzzSubset(), hb_face_t*, hb_subset_plan_execute_or_fail, (hb_subset_plan_t * plan), (plan))
VELMAR_DEFERRED(LibHarfBuzzSubset(), const hb_map_t*, hb_subset_plan_old_to_new_glyph_mapping,
                (const hb_subset_plan_t* plan), (plan))
VELMAR_DEFERRED(LibHarfBuzz(), void, hb_shape,
                (hb_font_t * font, hb_buffer_t* buffer, const hb_feature_t* features, unsigned int num_features),
                (font, buffer, features, num_features))
VELMAR_DEFERRED(LibHarfBuzzSubset(), hb_face_t*, hb_subset_preprocess, (hb_face_t * source), (source))

}  // extern "C"
