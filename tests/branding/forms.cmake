# Tests of the branded forms and their pictures (offscreen QApplication).
if(SELVORA_WITH_QT AND TARGET branding)
  file(GLOB forms_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/forms_*_test.cpp)
  selvora_add_gtest(forms_test QT
    SOURCES ${forms_tests} ${PROJECT_SOURCE_DIR}/resources/app.qrc
    LIBS branding Qt6::Test)
  set_target_properties(forms_test PROPERTIES AUTORCC ON)

  # Shows the forms on a real display; screenshot_forms.sh photographs them.
  add_executable(forms_demo ${CMAKE_CURRENT_LIST_DIR}/forms_demo.cpp)
  set_target_properties(forms_demo PROPERTIES AUTOMOC ON)
  target_link_libraries(forms_demo PRIVATE branding)

  # The forms on a real X display, photographed into <build>/artifacts/.
  find_program(SELVORA_XVFB Xvfb)
  if(SELVORA_XVFB)
    add_test(NAME FormsOnScreen.Screenshots
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/screenshot_forms.sh ${PROJECT_BINARY_DIR}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(FormsOnScreen.Screenshots PROPERTIES LABELS xvfb TIMEOUT 120
      ENVIRONMENT "SELVORA_XVFB_DISPLAY=157")
  endif()
endif()
