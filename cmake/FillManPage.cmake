# cmake -DIN=PAGE -DOUT=FILE -DPROJECT_VERSION=V -DQV3_RELEASE_DATE=D -P FillManPage.cmake: writes PAGE to FILE
# with @PROJECT_VERSION@ and @QV3_RELEASE_DATE@ filled in; FILE keeps its time when nothing changed.
configure_file(${IN} ${OUT} @ONLY)
