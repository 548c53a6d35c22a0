# QUIETLARK_SANITIZE=address,undefined or thread applies to every target.
if(QUIETLARK_SANITIZE)
  add_compile_options(-fsanitize=${QUIETLARK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUIETLARK_SANITIZE})
endif()
