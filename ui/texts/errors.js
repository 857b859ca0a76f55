// Sentences for the core's failure codes, shown by errorSentence() (ui/errors.js).
// Keep one line per code, in both languages.
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
    'error.unknown': '알 수 없는 문제로 작업을 마치지 못했어요. 잠시 후 다시 시도해 주세요.',
    'error.not_connected': 'KELVO 앱에 연결되지 않았어요. 앱을 다시 시작해 주세요.',
    'error.invalid_input': '요청한 내용이 올바르지 않아요.',
    'error.invalid_path': '파일 경로가 올바르지 않아요.',
    'error.io_error': '파일을 읽거나 쓰는 중에 문제가 생겼어요.',
    'error.drive_not_found': '이 파일이 있던 보호 폴더를 찾을 수 없어요.',
    'error.path_not_found': '파일을 찾을 수 없어요. 옮겨졌거나 이름이 바뀌었을 수 있어요.',
    'error.version_not_found': '이 버전을 찾을 수 없어요. 이미 삭제되었을 수 있어요.',
    'error.history_not_found': '이 파일의 기록을 찾을 수 없어요.',
    'error.preview_not_supported': '이 종류의 파일은 미리 보기를 만들 수 없어요.',
    'error.preview_too_large': '파일이 너무 커서 미리 보기를 만들 수 없어요.',
    'error.join_error': '작업이 중간에 멈췄어요. 다시 시도해 주세요.',
    'error.invalid_data': '이 파일의 기록이 손상되어 읽을 수 없어요.',
    'error.search_query_too_long': '검색어가 너무 길어요. 조금 줄여서 다시 찾아 주세요.',
  },
  en: {
    'error.unknown': 'Something went wrong and the task did not finish. Please try again in a moment.',
    'error.not_connected': 'Not connected to the KELVO app. Please restart the app.',
    'error.invalid_input': 'The request was not valid.',
    'error.invalid_path': 'The file path is not valid.',
    'error.io_error': 'A file could not be read or written.',
    'error.drive_not_found': 'The protected folder this file was in can’t be found.',
    'error.path_not_found': 'The file can’t be found. It may have been moved or renamed.',
    'error.version_not_found': 'This version can’t be found. It may have been deleted.',
    'error.history_not_found': 'This file’s history can’t be found.',
    'error.preview_not_supported': 'Previews can’t be made for this kind of file.',
    'error.preview_too_large': 'The file is too large for a preview.',
    'error.join_error': 'The task stopped before it finished. Please try again.',
    'error.invalid_data': 'This file’s history is damaged and can’t be read.',
    'error.search_query_too_long': 'The search text is too long. Please shorten it and search again.',
  },
});
